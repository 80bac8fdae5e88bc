/*
 * Unit tests of MLStaticModel and FeatureScaler against generated ONNX models, with scores checked
 * against a Reference that recomputes them in double precision from the same weight and scaler
 * files. Each fixture test first drains the captured log with TakeLog. It then loads definitions
 * by base name (the ".onnx" plus its ".cfg"), staged into a scratch directory by Stage when a test
 * needs its own ".cfg". Evaluate standardises the caller's array in place before running, so tests
 * keep copies to check both the score and the changed features. Later tests cover failed loads,
 * runtime errors, reloads and evaluation from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "host/entry.h"
#include "host/server.h"
#include "ml/static_model.h"
#include "ml_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using mltest::Base;
using mltest::TakeLog;

// Model width: every test vector holds this many floats, and InputCount and ScalerCount are
// checked against it.
constexpr int kN = kStaticModelFeatureCount;

// Recomputes the static model's score outside MLStaticModel: logistic regression over standardised
// features.
struct Reference {
  std::vector<float> weights, mean, scale;
  float bias;
  Reference() {
    // static_weights.bin holds kN weights followed by the bias; static_scaler.bin holds kN means
    // followed by kN scales. at(kN) throws if the weights file is one value short.
    std::vector<float> w = mltest::ReadFloats(mltest::ModelDir() / "static_weights.bin");
    std::vector<float> s = mltest::ReadFloats(mltest::ModelDir() / "static_scaler.bin");
    weights.assign(w.begin(), w.begin() + kN);
    bias = w.at(kN);
    mean.assign(s.begin(), s.begin() + kN);
    scale.assign(s.begin() + kN, s.begin() + 2 * kN);
  }
  // Per feature, (x - mean) / scale over the first kN entries only; the copy keeps any later
  // entries as they were.
  std::vector<float> Standardised(const std::vector<float>& x) const {
    std::vector<float> y(x);
    for (int i = 0; i < kN; ++i) y[i] = (y[i] - mean[i]) / scale[i];
    return y;
  }
  // Sums in double and applies the sigmoid once, so the reference rounds less than the runtime;
  // comparisons allow 2e-6 for that.
  float Score(const std::vector<float>& x) const {
    std::vector<float> y = Standardised(x);
    double sum = bias;
    for (int i = 0; i < kN; ++i) sum += double(weights[i]) * y[i];
    return mltest::Sigmoid(sum);
  }
};

// Built on first use, so the binary files are read once for the whole test program.
const Reference& Ref() {
  static Reference r;
  return r;
}

// Deterministic per seed, so a failing case can be rerun from the seed shown in its message.
std::vector<float> RandomFeatures(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 4.0f);
  std::vector<float> x(kN);
  for (float& v : x) v = d(rng);
  return x;
}

// A copy of a generated model under a new base name, with the given ".cfg" text (none when null).
std::wstring Stage(const std::string& onnx, const std::string& name, const char* cfg) {
  // The old ".cfg" is removed before the new one is written, so a null cfg never picks up a file
  // left by an earlier staging under the same name. Returns the base path without extension, which
  // is what LoadModel takes.
  const auto dir = mltest::Scratch();
  mltest::CopyOver(mltest::ModelDir() / onnx, dir / (name + ".onnx"));
  std::filesystem::remove(dir / (name + ".cfg"));
  if (cfg) mltest::WriteText(dir / (name + ".cfg"), cfg);
  return mltest::Wide(dir / name);
}

class StaticModelTest : public ::testing::Test {
 protected:
  // Discards lines logged before the test, so each test's log checks see only its own output.
  void SetUp() override { TakeLog(); }
  MLStaticModel model;
};

// With nothing loaded, Evaluate returns 0 without touching the features or logging, even for a
// null pointer.
TEST_F(StaticModelTest, EvaluateWithoutModelReturnsZeroAndChangesNothing) {
  std::vector<float> x = RandomFeatures(1), copy = x;
  EXPECT_EQ(model.Evaluate(x.data(), kN), 0.0f);
  EXPECT_EQ(x, copy);
  EXPECT_EQ(model.Evaluate(nullptr, kN), 0.0f);
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(StaticModelTest, ScoresMatchTheWeightsForPlainAndEncryptedDefinitions) {
  for (const char* name : {"static", "static_enc"}) {
    // The second pass loads the encrypted definition into the same holder, replacing the plain
    // one.
    ASSERT_TRUE(model.LoadModel(Base(name).c_str(), std::string(name) == "static_enc")) << name;
    EXPECT_NE(TakeLog().find("[i] Success loading model\r\n"), std::string::npos);
    EXPECT_EQ(model.InputShape(), (std::vector<int64_t>{1, kN}));
    EXPECT_EQ(model.InputCount(), kN);
    EXPECT_EQ(model.OutputShape(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(model.InputName(), "features");
    EXPECT_EQ(model.OutputName(), "score");
    EXPECT_EQ(model.ScalerCount(), kN);
    for (unsigned seed = 10; seed < 16; ++seed) {
      std::vector<float> x = RandomFeatures(seed);
      const float expected = Ref().Score(x);
      const std::vector<float> standardised = Ref().Standardised(x);
      EXPECT_NEAR(model.Evaluate(x.data(), kN), expected, 2e-6f) << name << " seed " << seed;
      // Evaluate leaves the standardised values in the caller's array, so x must equal the
      // reference's standardised copy.
      EXPECT_EQ(x, standardised) << "features are standardised in place";
    }
  }
  // A count that is not the model's width is not run, yet its features are standardised.
  for (int count : {100, kN - 1}) {
    std::vector<float> x = RandomFeatures(3);
    std::vector<float> expected = Ref().Standardised(x);
    // Only the first count entries are standardised; this restores the rest to raw values. For
    // count 100 features 0..99 change, for kN - 1 all but the last.
    std::copy(x.begin() + count, x.end(), expected.begin() + count);
    EXPECT_EQ(model.Evaluate(x.data(), count), 0.0f) << count;
    EXPECT_EQ(x, expected) << count;
  }
}

TEST_F(StaticModelTest, TrailingZeroBytesAreNotHandedToTheRuntime) {
  const auto onnxSize = std::filesystem::file_size(mltest::ModelDir() / "trailing.onnx");
  // trailing.onnx is a model followed by zero bytes; ModelSize is 20 bytes less than the file, so
  // those zeros are cut before the runtime gets the buffer.
  ASSERT_TRUE(model.LoadModel(Stage("trailing.onnx", "trailing", "0").c_str(), false));
  EXPECT_EQ(model.ModelSize(), static_cast<int32_t>(onnxSize) - 20);
}

TEST_F(StaticModelTest, BadDefinitionsFailWithTheirLogLinesAndLeaveTheHolderEmpty) {
  struct Case {
    const char* onnx;  // generated model copied in, or null for none
    const char* cfg;
    const char* expected[2];
  } cases[] = {
      {nullptr, "0", {"[e] Unable to find a model in ", nullptr}},
      {"empty.onnx", "0", {"[e] Failed loading ONNX model Error: [ ", "[e] Unable to load model in "}},
      {"garbage.onnx", "0", {"[e] Failed loading ONNX model Error: [ ", "[e] Unable to load model in "}},
      {"truncated.onnx", "0", {"[e] Failed loading ONNX model Error: [ ", "[e] Unable to load model in "}},
      {"narrow.onnx", "0", {"input 0 holds 100 values, not 2319", "[e] Unable to load model in "}},
      {"int64_input.onnx", "0", {"input 0 is not a float tensor", "[e] Unable to load model in "}},
      {"symbolic_width.onnx", "0", {"not fixed and positive", "[e] Unable to load model in "}},
      {"scalar_input.onnx", "0", {"input 0 has rank 0", "[e] Unable to load model in "}},
      {"double_output.onnx", "0", {"output 0 is not a float tensor", "[e] Unable to load model in "}},
      {"script.onnx", "0", {"[e] Failed loading ONNX model Error: [ ", "[e] Unable to load model in "}},
      {"static.onnx", nullptr, {"[e] Scaler not read/found ", "bad.cfg"}},
  };
  for (const Case& c : cases) {
    // Every case starts from a good load, so a failed load is seen to unload the previous model.
    ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
    TakeLog();
    std::wstring base = mltest::Wide(mltest::Scratch() / "bad");
    // Removed so the missing-model case cannot find a model left by the previous case.
    std::filesystem::remove(mltest::Scratch() / "bad.onnx");
    if (c.onnx)
      base = Stage(c.onnx, "bad", c.cfg);
    else
      mltest::WriteText(mltest::Scratch() / "bad.cfg", c.cfg);
    EXPECT_FALSE(model.LoadModel(base.c_str(), false)) << (c.onnx ? c.onnx : "missing");
    const std::string log = TakeLog();
    for (const char* line : c.expected) {
      // A null entry means the case has no second line to look for.
      if (!line) continue;
      EXPECT_NE(log.find(line), std::string::npos) << (c.onnx ? c.onnx : "missing") << ": " << log;
    }
    EXPECT_EQ(log.find("Success"), std::string::npos);
    EXPECT_FALSE(model.IsLoaded());
    EXPECT_EQ(model.ModelSize(), 0);
    // A refused session leaves the description of the last good one, not a mix.
    EXPECT_EQ(model.InputShape(), (std::vector<int64_t>{1, kN}));
    EXPECT_EQ(model.InputName(), "features");
    std::vector<float> x = RandomFeatures(5), copy = x;
    EXPECT_EQ(model.Evaluate(x.data(), kN), 0.0f);
    EXPECT_EQ(x, copy);
  }
}

TEST_F(StaticModelTest, WronglyKeyedDefinitionFailsToLoad) {
  ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
  // The encrypted load of static_wrongkey fails in the runtime's parser, and the good model loaded
  // just before is gone afterwards.
  EXPECT_FALSE(model.LoadModel(Base("static_wrongkey").c_str(), true));
  const std::string log = TakeLog();
  EXPECT_NE(log.find("[e] Failed loading ONNX model Error: [ "), std::string::npos);
  EXPECT_NE(log.find("[e] Unable to load model in "), std::string::npos);
  EXPECT_FALSE(model.IsLoaded());
  // Plain definitions read as encrypted do not decrypt to a model either.
  EXPECT_FALSE(model.LoadModel(Base("static").c_str(), true));
}

TEST_F(StaticModelTest, VerboseSuccessLineCarriesThePath) {
  const int saved = LogVerbosity;
  LogVerbosity = 3;
  const bool ok = model.LoadModel(Base("static").c_str(), false);
  // Restored before the assertion, so a failed load cannot leave verbosity 3 for later tests.
  LogVerbosity = saved;
  ASSERT_TRUE(ok);
  // The path as the log writes it: UTF-8, passed through EscapeForLog, with ".onnx" appended.
  const std::string expected =
      "[i] Success loading model " + EscapeForLog(platform::ToUtf8(Base("static")) + ".onnx") + " \r\n";
  EXPECT_NE(TakeLog().find(expected), std::string::npos);
}

TEST(FeatureScaler, ParsesCountMeansAndScales) {
  struct Case {
    const char* text;
    int32_t count;  // -1: the previous scaler stays
    std::vector<float> mean, scale;
  } cases[] = {
      {"3 0.5 1 2.5 4 0 8", 3, {0.5f, 1, 2.5f}, {4, 1, 8}},
      {"3\r\n0.5\r\n1\r\n2.5\r\n4\r\n-0\r\n8\r\n", 3, {0.5f, 1, 2.5f}, {4, 1, 8}},
      {"2 10 20 0 5", 2, {10, 20}, {1, 5}},
      {"3 1 2", 3, {1, 2, 0}, {1, 1, 1}},       // missing values are the identity
      {"2 1 x 7 7", 2, {1, 0}, {1, 1}},         // stops at the first unreadable number
      {"0", 0, {}, {}},
      {"70000", 0, {}, {}},
      {"-4 1 2", 0, {}, {}},
      {"abc 3 1 2", -1, {}, {}},
      {"", -1, {}, {}},
  };
  // Scale 0 (or -0) becomes 1; a count of 0, 70000 or a negative one clears the scaler; text that
  // does not start with a number leaves the previous one.
  for (const Case& c : cases) {
    FeatureScaler s;
    // A one-feature scaler with mean 100 first, so a case that keeps the previous scaler shows as
    // count 1 and mean 100.
    s.Parse("1 100 10");
    s.Parse(c.text);
    if (c.count < 0) {
      ASSERT_EQ(s.count, 1) << c.text;
      EXPECT_EQ(s.mean[0], 100.0f);
      continue;
    }
    if (c.count == 0) {
      EXPECT_EQ(s.mean, nullptr) << c.text;
      std::vector<float> v{3, 4};
      // A cleared scaler (null mean) leaves the features unchanged.
      s.Standardize(v.data(), 2);
      EXPECT_EQ(v, (std::vector<float>{3, 4})) << c.text;
      continue;
    }
    ASSERT_EQ(s.count, c.count) << c.text;
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(s.mean[i], c.mean[i]) << c.text << " mean " << i;
      EXPECT_EQ(s.scale[i], c.scale[i]) << c.text << " scale " << i;
    }
  }

  FeatureScaler s;
  s.Parse("2 10 20 0 5");
  std::vector<float> v{12, 30, 99};
  // Means 10, 20 and scales 1 (from 0), 5: (12-10)/1 = 2, (30-20)/5 = 2, and 99 lies past the
  // count and stays.
  s.Standardize(v.data(), 3);
  EXPECT_EQ(v, (std::vector<float>{2, 2, 99}));

  // Only the scaler's own count of features changes.
  std::string text = "100";
  // Exactly 100 means and 100 scales, all 1: (5-1)/1 = 4 for the first 100 features; the rest keep
  // 5.
  for (int i = 0; i < 200; ++i) text += " 1";
  s.Parse(text.c_str());
  std::vector<float> x(kN, 5.0f);
  s.Standardize(x.data(), kN);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(x[i], i < 100 ? 4.0f : 5.0f) << i;
}

TEST_F(StaticModelTest, ScalerOutlivesUnloadAndAnUnreadableCount) {
  ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
  // UnloadModel drops the session but not the scaler.
  model.UnloadModel();
  EXPECT_EQ(model.ScalerCount(), kN);
  // A ".cfg" that starts with a letter loads and keeps the previous scaler.
  ASSERT_TRUE(model.LoadModel(Stage("static.onnx", "lettercfg", "scaler follows").c_str(), false));
  EXPECT_EQ(model.ScalerCount(), kN);
  std::vector<float> x = RandomFeatures(8);
  const float expected = Ref().Score(x);
  EXPECT_NEAR(model.Evaluate(x.data(), kN), expected, 2e-6f);
  // "0" switches scaling off.
  ASSERT_TRUE(model.LoadModel(Stage("static.onnx", "zerocfg", "0").c_str(), false));
  EXPECT_EQ(model.ScalerCount(), 0);
}

TEST_F(StaticModelTest, RuntimeErrorRebuildsTheSession) {
  // lookup.onnx scores table[feature 0] and fails for an index outside the table.
  ASSERT_TRUE(model.LoadModel(Stage("lookup.onnx", "lookup", "0").c_str(), false));
  std::vector<float> x(kN, 0.0f);
  x[0] = 2;
  EXPECT_EQ(model.Evaluate(x.data(), kN), 0.75f);
  TakeLog();
  x[0] = 100;
  EXPECT_EQ(model.Evaluate(x.data(), kN), 0.0f);
  EXPECT_NE(TakeLog().find("[e] Error during model evaluation Error: "), std::string::npos);
  // A failed run rebuilds the session rather than unloading it, so the next evaluation can still
  // run.
  EXPECT_TRUE(model.IsLoaded());
  x[0] = 1;
  EXPECT_EQ(model.Evaluate(x.data(), kN), 0.5f);
}

TEST_F(StaticModelTest, RepeatedLoadsReplaceTheModel) {
  const std::wstring lookup = Stage("lookup.onnx", "lookup2", "0");
  std::vector<float> x(kN, 0.0f);
  for (int round = 0; round < 5; ++round) {
    // Each round alternates the static model and the lookup model, checking the scaler is replaced
    // along with the model.
    ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
    std::vector<float> y = RandomFeatures(round);
    const float expected = Ref().Score(y);
    EXPECT_NEAR(model.Evaluate(y.data(), kN), expected, 2e-6f);
    ASSERT_TRUE(model.LoadModel(lookup.c_str(), false));
    x[0] = 3;
    EXPECT_EQ(model.Evaluate(x.data(), kN), 1.0f);
    model.UnloadModel();
    // After UnloadModel, evaluation returns 0 instead of the last model's score.
    EXPECT_EQ(model.Evaluate(x.data(), kN), 0.0f);
  }
}

// The features are standardised while another thread holds the holder's lock (as the other PE
// worker does during its run): the two wait for each other only for the model run itself.
TEST_F(StaticModelTest, StandardisesBeforeTakingTheLock) {
  ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
  std::vector<float> x = RandomFeatures(11);
  const std::vector<float> standardised = Ref().Standardised(x);
  const float expected = Ref().Score(x);
  float score = -1;
  std::thread evaluator;
  {
    // Holds the model's lock as another evaluation would, before the evaluator thread starts.
    CriticalSectionLock hold(model.Lock());
    evaluator = std::thread([&] { score = model.Evaluate(x.data(), kN); });
    // Read through a volatile pointer so each poll loads the evaluator's writes afresh instead of
    // a cached value.
    const volatile float* seen = x.data();
    const bool early = test_support::WaitUntil(
        [&] {
          for (int i = 0; i < kN; ++i)
            if (seen[i] != standardised[i]) return false;
          return true;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(early) << "the features were not standardised while another thread held the lock";
  }
  // Joined only after the block released the lock; joining inside it would wait for an evaluation
  // that waits for that lock.
  evaluator.join();
  EXPECT_NEAR(score, expected, 2e-6f);
}

TEST_F(StaticModelTest, LoadsWhileOtherThreadsEvaluate) {
  const std::wstring lookup = Stage("lookup.onnx", "lookup3", "0");
  ASSERT_TRUE(model.LoadModel(Base("static").c_str(), false));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> x = RandomFeatures(100 + t);
      x[0] = 1;  // lookup.onnx scores it 0.5 when no scaler is in effect
      const float staticScore = Ref().Score(x);
      while (!stop) {
        // A fresh copy per run, since Evaluate standardises its input in place.
        std::vector<float> y = x;
        const float s = model.Evaluate(y.data(), kN);
        // 0 covers an unloaded holder, 0.5 the lookup model and staticScore the static one;
        // anything else is a mix of one model with another's scaler.
        if (!(s == 0.0f || s == 0.5f || std::fabs(s - staticScore) < 2e-6f)) ++wrong;
        ++runs;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    // Odd rounds load lookup, even ones static; every fifth round also unloads, so evaluators meet
    // an empty holder too.
    ASSERT_TRUE(model.LoadModel(i % 2 ? lookup.c_str() : Base("static").c_str(), false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (i % 5 == 4) model.UnloadModel();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(runs, 0);
}

}  // namespace

// Whether the model ran is reported apart from the score: a run's own 0.0 is a score, the
// 0.0 of no model, an unusable count or a runtime error is not.
TEST_F(StaticModelTest, ReportsWhetherTheModelRan) {
  std::vector<float> x(kN, 0.0f);
  bool ran = true;
  // ran starts true so the test sees Evaluate clear it.
  model.Evaluate(x.data(), kN, &ran);
  EXPECT_FALSE(ran) << "no model";
  ASSERT_TRUE(model.LoadModel(Stage("lookup.onnx", "ranlookup", "0").c_str(), false));
  x[0] = 2;
  EXPECT_EQ(model.Evaluate(x.data(), kN, &ran), 0.75f);
  EXPECT_TRUE(ran);
  // A wrong count returns 0 and reports no run even with a model loaded.
  EXPECT_EQ(model.Evaluate(x.data(), kN - 1, &ran), 0.0f);
  EXPECT_FALSE(ran) << "count that is not the model's width";
  EXPECT_EQ(model.Evaluate(nullptr, kN, &ran), 0.0f);
  EXPECT_FALSE(ran) << "no features";
  x[0] = 100;
  EXPECT_EQ(model.Evaluate(x.data(), kN, &ran), 0.0f);
  // The failed run reports no run; the next call on the rebuilt session runs and scores 0.5.
  EXPECT_FALSE(ran) << "runtime error";
  x[0] = 1;
  EXPECT_EQ(model.Evaluate(x.data(), kN, &ran), 0.5f);
  EXPECT_TRUE(ran) << "rebuilt session";
  model.UnloadModel();
  model.Evaluate(x.data(), kN, &ran);
  EXPECT_FALSE(ran) << "unloaded";
}
