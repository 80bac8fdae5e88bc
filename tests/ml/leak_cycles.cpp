// Load / evaluate / unload cycles of both holders, failed loads included, for a leak checker.
// Usage: ml_leak_cycles MODEL_DIR CYCLES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ml/script_model.h"
#include "ml/static_model.h"
#include "platform/text.h"

// atoi yields 0 for a non-number and a negative count for "-5", so the loop then runs no cycle,
// prints "0 failures" and exits 0.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ml_leak_cycles MODEL_DIR CYCLES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int cycles = std::atoi(argv[2]);
  auto base = [&](const char* name) { return platform::ToWide(dir + "/" + name); };
  const std::wstring staticPlain = base("static"), staticEnc = base("static_enc"), scriptPlain = base("script"),
                     scriptEnc = base("script_enc"), wrongKey = base("static_wrongkey"), missing = base("missing");

  MLStaticModel staticModel;
  MLScriptModel scriptModel;
  std::vector<float> features(kStaticModelFeatureCount);
  const std::string text = "function f(){ return eval(String.fromCharCode(72, 105)); } // Hello";
  int failures = 0;
  for (int i = 0; i < cycles; ++i) {
    // Odd cycles load the encrypted definitions and even cycles the plain ones, so both read paths
    // alternate through every run.
    const bool enc = i % 2 == 1;
    if (!staticModel.LoadModel((enc ? staticEnc : staticPlain).c_str(), enc)) ++failures;
    // Each feature lies in 0..16 and shifts with the cycle: for k = 1 and i = 0 it is 31 % 17 =
    // 14.
    for (int k = 0; k < kStaticModelFeatureCount; ++k) features[k] = static_cast<float>((k * 31 + i) % 17);
    // A score of zero or below counts as a failure, as does a failed load.
    if (staticModel.Evaluate(features.data(), kStaticModelFeatureCount) <= 0.0f) ++failures;
    staticModel.UnloadModel();

    if (!scriptModel.LoadModel((enc ? scriptEnc : scriptPlain).c_str(), enc)) ++failures;
    float score = 0;
    if (!scriptModel.Evaluate(text.data(), static_cast<int32_t>(text.size()), score)) ++failures;
    // Only cycles 0, 3, 6 and so on unload here. On the others the script model is still held when
    // the next cycle calls LoadModel.
    if (i % 3 == 0) scriptModel.UnloadModel();  // the next load replaces it otherwise

    // From cycle 0 on, every tenth cycle adds two loads that must fail; a success there is what
    // gets counted.
    if (i % 10 == 0) {
      // Failed loads must not leave anything behind either.
      if (staticModel.LoadModel(wrongKey.c_str(), true)) ++failures;
      if (scriptModel.LoadModel(missing.c_str(), false)) ++failures;
    }
  }
  std::printf("%d cycles, %d failures\n", cycles, failures);
  // Exit status 1 means at least one failure, so a leak checker's own status stays separate from a
  // wrong result.
  return failures ? 1 : 0;
}
