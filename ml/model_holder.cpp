#include "ml/model_holder.h"

#include <algorithm>

#include "host/entry.h"
#include "host/log.h"
#include "ml/log_text.h"
#include "ml/model_file.h"
#include "platform/text.h"

ModelHolderCore::ModelHolderCore(ml_ort::SharedEnvironment& environment, PortCheck checkPorts)
    : environment(environment), checkPorts(checkPorts) {
  InitializeCriticalSection(&lock);
}

ModelHolderCore::~ModelHolderCore() {
  Unload();
  { CriticalSectionLock drain(&lock); }  // whoever is still inside leaves first
  DeleteCriticalSection(&lock);
}

bool ModelHolderCore::Load(const wchar_t* basePath, bool loadEncrypted, const TextReader& readText) {
  CriticalSectionLock guard(&lock);
  Unload();
  // An exception (memory exhausted, no runtime environment) leaves the holder empty as well.
  struct EmptyUnlessLoaded {
    ModelHolderCore* core;
    bool loaded = false;
    ~EmptyUnlessLoaded() {
      if (!loaded) core->Unload();
    }
  } outcome{this};

  const std::wstring base = basePath ? basePath : L"";
  const std::wstring modelPath = base + L".onnx";
  const std::wstring textPath = base + L".cfg";

  modelBytes.reset(ReadDefinitionModel(modelPath, loadEncrypted, &modelSize));
  if (!modelBytes) return false;

  if (!CreateSession()) {
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  int64_t textSize = 0;
  std::unique_ptr<unsigned char, FreeBytes> text(ReadDefinitionText(textPath, loadEncrypted, &textSize));
  if (!text) return false;
  const std::string refused = readText(reinterpret_cast<const char*>(text.get()), textSize);
  text.reset();
  if (!refused.empty()) {
    LogMessage(L"[e] Failed loading ONNX model Error: [ %S ]", LogTextA(refused).c_str());
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  if (LogVerbosity < 3)
    LogMessage(L"[i] Success loading model");
  else
    LogMessage(L"[i] Success loading model %s ", LogTextW(modelPath).c_str());
  outcome.loaded = true;
  return true;
}

void ModelHolderCore::Unload() {
  CriticalSectionLock guard(&lock);
  tensors.Reset();
  loaded.session.reset();
  loaded.env.reset();
  if (modelBytes) {
    modelBytes.reset();
    modelSize = 0;
  }
}

bool ModelHolderCore::CreateSession() {
  CriticalSectionLock guard(&lock);
  if (loaded.session) return false;

  ml_ort::LoadedSession made;
  std::string error;
  bool ok = modelBytes != nullptr;
  if (!ok) error = "no model bytes";
  if (ok) ok = ml_ort::CreateModelSession(environment, modelBytes.get(), static_cast<size_t>(modelSize), made, error);
  if (ok) {
    error = checkPorts(made);
    ok = error.empty();
  }
  if (ok) {
    try {
      tensors.Bind(made.input, made.output);
    } catch (const Ort::Exception& e) {
      tensors.Reset();
      error = e.what();
      ok = false;
    }
  }
  if (!ok) {
    LogMessage(L"[e] Failed loading ONNX model Error: [ %S ]", LogTextA(error).c_str());
    return false;
  }
  inputName = made.input.name;
  outputName = made.output.name;
  inputShape = made.input.shape;
  outputShape = made.output.shape;
  inputCount = made.input.count;
  outputCount = made.output.count;
  loaded = std::move(made);
  return true;
}

bool ModelHolderCore::Run() {
  CriticalSectionLock guard(&lock);
  std::fill(tensors.outputBuffer.begin(), tensors.outputBuffer.end(), 0.0f);
  try {
    const char* inputNames[] = {inputName.c_str()};
    const char* outputNames[] = {outputName.c_str()};
    loaded.session->Run(Ort::RunOptions{nullptr}, inputNames, &*tensors.inputTensor, 1, outputNames,
                        &*tensors.outputTensor, 1);
  } catch (const Ort::Exception& e) {
    LogMessage(L"[e] Error during model evaluation Error: %s ", platform::ToWide(LogTextA(e.what())).c_str());
    tensors.Reset();
    loaded.session.reset();
    loaded.env.reset();
    CreateSession();
    return false;
  }
  return true;
}

bool ModelHolderCore::IsLoaded() {
  CriticalSectionLock guard(&lock);
  return loaded.session != nullptr;
}
int32_t ModelHolderCore::ModelSize() {
  CriticalSectionLock guard(&lock);
  return modelSize;
}
std::vector<int64_t> ModelHolderCore::InputShape() {
  CriticalSectionLock guard(&lock);
  return inputShape;
}
std::vector<int64_t> ModelHolderCore::OutputShape() {
  CriticalSectionLock guard(&lock);
  return outputShape;
}
int64_t ModelHolderCore::InputCount() {
  CriticalSectionLock guard(&lock);
  return inputCount;
}
int64_t ModelHolderCore::OutputCount() {
  CriticalSectionLock guard(&lock);
  return outputCount;
}
std::string ModelHolderCore::InputName() {
  CriticalSectionLock guard(&lock);
  return inputName;
}
std::string ModelHolderCore::OutputName() {
  CriticalSectionLock guard(&lock);
  return outputName;
}
