/*
 * Shared core of the model holders. Load reads the model bytes, makes a session from them, then
 * hands the ".cfg" text to the caller's reader, and a guard unloads everything unless the whole
 * sequence succeeds. CreateSession makes the session in the holder kind's shared environment,
 * applies the holder's port check, binds tensors, copies the port description and publishes
 * readiness in readySeen for lock-free readers. Run reuses the bound tensors and, on a runtime
 * error, rebuilds the session from the kept bytes. Every method takes the critical section, which
 * the same thread may re-enter, so Load can call Unload and CreateSession while holding it.
 */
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
  // Load always replaces: whatever was loaded goes first, even if this load then fails.
  Unload();
  // An exception (memory exhausted, no runtime environment) leaves the holder empty as well.
  struct EmptyUnlessLoaded {
    // Besides exceptions, this also covers every early return false below, since only the final
    // success path sets loaded.
    ModelHolderCore* core;
    bool loaded = false;
    ~EmptyUnlessLoaded() {
      if (!loaded) core->Unload();
    }
  } outcome{this};

  // A null basePath gives the paths ".onnx" and ".cfg".
  const std::wstring base = basePath ? basePath : L"";
  const std::wstring modelPath = base + L".onnx";
  const std::wstring textPath = base + L".cfg";

  DefinitionContent model = ReadDefinitionModel(modelPath, loadEncrypted);
  if (!model) {
    LogMessage(L"[e] Unable to find a model in %s", LogTextW(modelPath).c_str());
    return false;
  }
  // The bytes are kept after the session is made because Run rebuilds the session from them after
  // a runtime error.
  modelBytes = std::move(model.bytes);
  modelSize = static_cast<int32_t>(model.size);

  if (!CreateSession()) {
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  // The text is read only after the session exists, so a model that cannot be loaded is reported
  // before its ".cfg" is looked at.
  DefinitionContent text = ReadModelFile(textPath.c_str(), loadEncrypted);
  if (!text) {
    LogMessage(L"[e] Scaler not read/found %s", LogTextW(textPath).c_str());
    return false;
  }
  if (text.size >= (int64_t(1) << 31)) {
    LogMessage(L"[e] Scaler size too big %s", LogTextW(textPath).c_str());
    return false;
  }
  // The reader runs under the lock with the session already made, so it can query the observers;
  // the text buffer is freed as soon as it returns.
  const std::string refused = readText(text.text(), text.size);
  text.bytes.reset();
  if (!refused.empty()) {
    // Ours, not the runtime's: the session was made, the definition's text does not suit it.
    LogMessage(L"[e] Model does not fit its definition: %S", LogTextA(refused).c_str());
    LogMessage(L"[e] Unable to load model in %s", LogTextW(modelPath).c_str());
    return false;
  }

  // Below verbosity 3 the path is left out of the success message.
  if (LogVerbosity < 3)
    LogMessage(L"[i] Success loading model");
  else
    LogMessage(L"[i] Success loading model %s ", LogTextW(modelPath).c_str());
  // Disarms the guard so its destructor leaves the new session in place.
  outcome.loaded = true;
  return true;
}

void ModelHolderCore::Unload() {
  CriticalSectionLock guard(&lock);
  // Tensors go before the session they were bound for, and the session before its reference to the
  // environment.
  tensors.Reset();
  loaded.session.reset();
  loaded.env.reset();
  if (modelBytes) {
    modelBytes.reset();
    modelSize = 0;
  }
  // Lock-free readers of ReadySeen now see no session.
  readySeen.store(false, std::memory_order_release);
}

bool ModelHolderCore::CreateSession() {
  CriticalSectionLock guard(&lock);
  // A session is never replaced here; Load clears it through Unload, and Run resets it before
  // calling.
  if (loaded.session) return false;

  ml_ort::SessionResult result;
  std::string error = "no model bytes";
  bool ok = false;
  if (modelBytes) {
    // The runtime's own set-up is not the model's fault: when it fails, that leaves as an
    // exception, for the load's caller.
    const std::shared_ptr<Ort::Env> env = environment.Get();
    const Ort::SessionOptions options = ml_ort::MakeSessionOptions();
    result = ml_ort::CreateModelSession(env, options, modelBytes.get(), static_cast<size_t>(modelSize));
    ok = static_cast<bool>(result);
    error = result.error;
  }
  // When the session was not made, this refers to an empty LoadedSession.
  ml_ort::LoadedSession& made = result.session;
  if (ok) {
    error = checkPorts(made);
    ok = error.empty();
  }
  if (ok) {
    try {
      // Tensor creation can throw Ort::Exception; Reset then leaves no half-bound buffers.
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
  // The description is copied before the move, and it stays after a later unload.
  inputName = made.input.name;
  outputName = made.output.name;
  inputShape = made.input.shape;
  outputShape = made.output.shape;
  inputCount = made.input.count;
  outputCount = made.output.count;
  loaded = std::move(made);
  // Ready() needs the bytes, a size of at least 1 and the session, so this is true on every path
  // that reaches it.
  readySeen.store(Ready(), std::memory_order_release);
  return true;
}

bool ModelHolderCore::Run() {
  CriticalSectionLock guard(&lock);
  std::fill(tensors.outputBuffer.begin(), tensors.outputBuffer.end(), 0.0f);
  try {
    // The session is dereferenced unchecked: callers check Ready() under Lock() first.
    const char* inputNames[] = {inputName.c_str()};
    const char* outputNames[] = {outputName.c_str()};
    loaded.session->Run(Ort::RunOptions{nullptr}, inputNames, &*tensors.inputTensor, 1, outputNames,
                        &*tensors.outputTensor, 1);
  } catch (const Ort::Exception& e) {
    LogMessage(L"[e] Error during model evaluation Error: %s ", platform::ToWide(LogTextA(e.what())).c_str());
    // This teardown matches Unload except that the model bytes stay, so CreateSession below can
    // rebuild from them.
    tensors.Reset();
    loaded.session.reset();
    loaded.env.reset();
    readySeen.store(false, std::memory_order_release);
    // Its result is ignored; Run reports false even when the rebuild succeeds, and a failed
    // rebuild leaves readySeen false.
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
