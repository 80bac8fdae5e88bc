// The script model: ONNX model bytes, their session, and the alphabet of the definition. A
// script's first 4096 bytes become a one-hot matrix over the alphabet plus an upper-case row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ml/model_holder.h"

inline constexpr int32_t kScriptColumns = 4096;

// Replaces alphabet with the entries of an alphabet text of length bytes (one decimal number
// per CR-ended line, stored as its low 8 bits; lines that hold no number add nothing; the
// text ends at length or at its first zero byte). A text of 32 bytes or less leaves alphabet
// as it is and returns false. Only a line's first 99 characters are read.
bool ParseAlphabetText(const char* text, int64_t length, std::vector<signed char>& alphabet);

// Row of each byte value in the one-hot matrix: the first alphabet entry equal to it, or -1.
struct AlphabetIndex {
  int32_t rows = 0;  // alphabet entries, the upper-case row being rows
  int32_t rowOf[256];

  void Build(const std::vector<signed char>& alphabet);
};

// What one column of the one-hot matrix holds: the row of its byte (-1 for none) and whether
// the upper-case row is set.
struct ScriptColumn {
  int16_t row = -1;
  bool upper = false;
};

// Rewrites matrix, which holds (index.rows + 1) * 4096 floats and the encoding that columns
// (4096 entries) describes, into the encoding of text, touching only the columns that change.
// A zero matrix goes with columns that are all {-1, false}. Returns the number of 1.0 entries.
int32_t EncodeScriptText(const AlphabetIndex& index, const char* text, int32_t length, float* matrix,
                         ScriptColumn* columns);

class MLScriptModel {
 public:
  MLScriptModel();
  ~MLScriptModel();
  MLScriptModel(const MLScriptModel&) = delete;
  MLScriptModel& operator=(const MLScriptModel&) = delete;

  // Loads basePath + ".onnx" and basePath + ".cfg", both plain or both encrypted, replacing
  // what was loaded. False (and nothing loaded) on any failure, which is logged.
  bool LoadModel(const wchar_t* basePath, bool loadEncrypted);
  void UnloadModel();
  // Scores the first 4096 bytes of text: the model's second output value. False with score 0
  // when nothing is loaded, there is no text, or the run fails.
  bool Evaluate(const char* text, int32_t length, float& score);
  // Makes the session from the kept model bytes; the caller holds the holder's lock.
  bool CreateSession();

  // Observers, for diagnostics and tests.
  bool IsLoaded() { return core.IsLoaded(); }
  // Whether a model was there to run when last looked at, without waiting for a run.
  bool HasModel() const { return core.ReadySeen(); }
  int32_t ModelSize() { return core.ModelSize(); }
  std::vector<signed char> Alphabet();
  std::vector<int64_t> InputShape() { return core.InputShape(); }
  std::vector<int64_t> OutputShape() { return core.OutputShape(); }
  int64_t InputCount() { return core.InputCount(); }
  int64_t OutputCount() { return core.OutputCount(); }

 private:
  // A fresh input buffer (all zero) goes with columns that are all {-1, false}.
  void ForgetEncoding();

  std::vector<signed char> alphabet;  // outlives unloading; only a long enough ".cfg" changes it
  AlphabetIndex alphabetIndex;
  std::vector<ScriptColumn> columns;  // what the input buffer holds now
  ModelHolderCore core;               // last: gone, and its lock with it, before the alphabet
};
