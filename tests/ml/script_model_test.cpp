/*
 * Tests the script model in layers. ParseAlphabetText turns definition text into a signed-char
 * alphabet. AlphabetIndex and EncodeScriptText fill a one-hot matrix with one row per alphabet
 * entry plus an upper-case row, over kScriptColumns columns. MLScriptModel loads an onnx/cfg pair
 * and scores text. ScriptReference recomputes each score on its own from alphabet.txt and the raw
 * weight file, and the model must agree with it. The fixture drains the shared log in SetUp, so
 * later log checks only see lines from their own test.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ml/script_model.h"
#include "ml_test_support.h"

namespace {

using mltest::Base;
using mltest::TakeLog;

// The alphabet starts as {42}, so a result of {42} shows the earlier alphabet was kept; replaced
// reports what the parser returned.
std::vector<signed char> Alphabet(const std::string& text, bool* replaced = nullptr) {
  std::vector<signed char> a{42};  // a previous alphabet
  const bool r = ParseAlphabetText(text.c_str(), static_cast<int64_t>(text.size()), a);
  if (replaced) *replaced = r;
  return a;
}

// The 40 leading spaces belong to the first line, which still parses as its number, and they lift
// short texts above the 32-byte minimum.
std::string Padded(const std::string& lines) { return std::string(40, ' ') + lines; }

TEST(AlphabetText, LinesBecomeEntries) {
  struct Case {
    std::string text;
    std::vector<signed char> expected;
  } cases[] = {
      {Padded("97\r\n98\r\n"), {97, 98}},
      {Padded("97\r98\r"), {97, 98}},
      {Padded("97\n98\n99\n"), {97}},                 // line feeds alone make one line
      {Padded("200\r\n-3\r\n+5\r\n"), {-56, -3, 5}},  // low 8 bits, signs
      {Padded("x\r\n97\r\n\r\n98\r\n"), {97, 98}},    // a non-number adds nothing; LF starts a line
      {Padded("97\r\r98\r"), {97}},                  // an empty line ends the alphabet
      {"\r\n" + Padded("97\r\n"), {}},                // a carriage return first: empty
      {Padded("97\r\n98") + std::string(8, '\0') + "99\r\n", {97, 98}},  // ends at the first zero byte
      {Padded("65\r\n65\r\n"), {65, 65}},
      {std::string(120, ' ') + "97\r\n98\r\n", {98}},  // only a line's first 99 characters are read
  };
  for (const Case& c : cases) EXPECT_EQ(Alphabet(c.text), c.expected) << c.text;

  bool replaced = true;
  // 8 bytes is at most 32, so the text is ignored. 33 spaces are enough to replace it, even with
  // an empty alphabet.
  EXPECT_EQ(Alphabet("97\r\n98\r\n", &replaced), std::vector<signed char>{42});  // 32 bytes or less: unchanged
  EXPECT_FALSE(replaced);
  EXPECT_EQ(Alphabet(std::string(32, ' '), &replaced), std::vector<signed char>{42});
  EXPECT_EQ(Alphabet(std::string(33, ' '), &replaced), std::vector<signed char>{});
  EXPECT_TRUE(replaced);
}

// Keeps an encoding that can be run again. The matrix is row-major with alphabet.size() + 1 rows,
// the last being the upper-case row, and count holds what EncodeScriptText returned.
struct Encoded {
  AlphabetIndex index;
  std::vector<float> matrix;
  std::vector<ScriptColumn> columns;
  int32_t count = 0;
  Encoded(const std::vector<signed char>& alphabet, const std::string& text) {
    index.Build(alphabet);
    matrix.assign((alphabet.size() + 1) * kScriptColumns, 0.0f);
    columns.assign(kScriptColumns, ScriptColumn{});
    Encode(text);
  }
  void Encode(const std::string& text) {
    count = EncodeScriptText(index, text.data(), static_cast<int32_t>(text.size()), matrix.data(), columns.data());
  }
  float At(int row, int column) const { return matrix[row * kScriptColumns + column]; }
  int Ones() const {
    int n = 0;
    for (float v : matrix) n += v == 1.0f;
    return n;
  }
  int NonZero() const {
    int n = 0;
    for (float v : matrix) n += v != 0.0f;
    return n;
  }
};

TEST(ScriptEncoding, OneHotRowsAndTheUpperCaseRow) {
  const std::vector<signed char> ab{97, 98};
  // In "aB", 'a' marks row 0, column 0. 'B' lower-cases to 'b' at row 1 and also marks the
  // upper-case row 2, so three cells are set.
  Encoded e(ab, "aB");
  EXPECT_EQ(e.At(0, 0), 1.0f);
  EXPECT_EQ(e.At(1, 1), 1.0f);
  EXPECT_EQ(e.At(2, 1), 1.0f);  // upper-case row
  EXPECT_EQ(e.Ones(), 3);
  EXPECT_EQ(e.count, 3);

  // 'C' marks nothing, not even the upper-case row, because 'c' is not listed.
  Encoded c(ab, "aCc");  // C and c are not in the alphabet
  EXPECT_EQ(c.Ones(), 1);

  std::string longText(5000, 'a');
  Encoded l(ab, longText);
  // Only the first kScriptColumns characters are encoded, one cell per column.
  EXPECT_EQ(l.Ones(), kScriptColumns);

  // 200 is the entry -56, which matches byte 0xC8; bytes from 0x80 up are never lower-cased.
  Encoded h({-56, static_cast<signed char>(0xe0)}, "\xc8\xc0\xe0");
  EXPECT_EQ(h.At(0, 0), 1.0f);
  EXPECT_EQ(h.At(1, 1), 0.0f);
  EXPECT_EQ(h.At(1, 2), 1.0f);
  EXPECT_EQ(h.Ones(), 2);

  // A value listed twice marks only its first row.
  Encoded d({65, 97, 97}, "aA");
  EXPECT_EQ(d.At(1, 0), 1.0f);
  EXPECT_EQ(d.At(2, 0), 0.0f);
  EXPECT_EQ(d.At(3, 1), 1.0f);  // A lower-cases to a, which is listed
  EXPECT_EQ(d.At(1, 1), 1.0f);
  EXPECT_EQ(d.At(0, 1), 0.0f);
  EXPECT_EQ(d.Ones(), 3);

  // Empty alphabet: nothing set at all.
  Encoded z({}, "abcABC");
  EXPECT_EQ(z.Ones(), 0);
}

TEST(ScriptEncoding, ReencodingMatchesAFreshEncoding) {
  std::vector<signed char> alphabet;
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz ()")) alphabet.push_back(c);
  const std::vector<std::string> texts = {std::string(5000, 'Q'), "abc (DEF) ghi", "", "zZ zZ",
                                          std::string(3000, 'a') + std::string(2000, ' '), "x"};
  // One matrix is reused for every text, so each encoding must clear the previous one's cells.
  // NonZero equal to count shows that count is the number of cells set.
  Encoded running(alphabet, "");
  for (const std::string& t : texts) {
    running.Encode(t);
    const Encoded fresh(alphabet, t);
    EXPECT_EQ(running.matrix, fresh.matrix) << t.substr(0, 20);
    EXPECT_EQ(running.count, fresh.count);
    EXPECT_EQ(running.NonZero(), running.count);
  }
}

// Independent score: the one-hot matrix built straight from the definition's alphabet text,
// through the generator's weights.
struct ScriptReference {
  std::string alphabet;
  std::vector<float> columnWeights, rowWeights;  // 4096; rows x 2
  float bias;
  ScriptReference() {
    std::vector<unsigned char> a = mltest::ReadBytes(mltest::ModelDir() / "alphabet.txt");
    alphabet.assign(a.begin(), a.end());
    std::vector<float> w = mltest::ReadFloats(mltest::ModelDir() / "script_weights.bin");
    // One row per alphabet byte plus the upper-case row.
    const size_t rows = alphabet.size() + 1;
    // The weight file starts with kScriptColumns column weights, followed by two weights per row.
    columnWeights.assign(w.begin(), w.begin() + kScriptColumns);
    rowWeights.assign(w.begin() + kScriptColumns, w.begin() + kScriptColumns + 2 * rows);
    // w.at throws if the weight file is too short for this layout.
    bias = w.at(kScriptColumns + 2 * rows + 1);
  }
  // The weight of cell (row, column) for the second output is rowWeights[row][1] * columnWeights[column].
  float Score(const std::string& text) const {
    const size_t k = alphabet.size();
    double sum = bias;
    auto cell = [&](size_t row, size_t column) { sum += double(rowWeights[row * 2 + 1]) * columnWeights[column]; };
    // Like the encoder, it stops at kScriptColumns characters.
    for (size_t i = 0; i < text.size() && i < size_t(kScriptColumns); ++i) {
      char ch = text[i];
      // An upper-case ASCII letter counts in row k only when its lower-case form is listed, and is
      // then looked up lower-cased.
      if (ch >= 'A' && ch <= 'Z' && alphabet.find(char(ch - 'A' + 'a')) != std::string::npos) {
        cell(k, i);
        ch = char(ch - 'A' + 'a');
      }
      // find returns the first occurrence, matching the rule that a repeated entry marks only its
      // first row.
      const size_t row = alphabet.find(ch);
      if (row != std::string::npos) cell(row, i);
    }
    return mltest::Sigmoid(sum);
  }
};

// Built once, on first use, and shared by all tests.
const ScriptReference& Ref() {
  static ScriptReference r;
  return r;
}

// Bytes 1..255, never zero, and the same for the same seed.
std::string RandomText(unsigned seed, size_t length) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(1, 255);
  std::string s(length, ' ');
  for (char& c : s) c = static_cast<char>(d(rng));
  return s;
}

class ScriptModelTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeLog(); }
  MLScriptModel model;
};

// A failed Evaluate sets the score to 0. Null text or a zero length fail after a good load too,
// and log nothing.
TEST_F(ScriptModelTest, EvaluateWithoutModelFailsWithZero) {
  float score = 7;
  EXPECT_FALSE(model.Evaluate("abc", 3, score));
  EXPECT_EQ(score, 0.0f);
  ASSERT_TRUE(model.LoadModel(Base("script").c_str(), false));
  TakeLog();
  score = 7;
  EXPECT_FALSE(model.Evaluate(nullptr, 3, score));
  EXPECT_EQ(score, 0.0f);
  EXPECT_FALSE(model.Evaluate("abc", 0, score));
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(ScriptModelTest, ScoreIsTheSecondOutputForPlainAndEncryptedDefinitions) {
  const std::vector<std::string> texts = {
      "var x = document.getElementById('Main'); eval(unescape(\"%75%6E\"));",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789",
      RandomText(1, 300),
      RandomText(2, 5000),
      std::string(4096, 'Q') + std::string(100, 'z'),
      "a",
  };
  for (const char* name : {"script", "script_enc"}) {
    ASSERT_TRUE(model.LoadModel(Base(name).c_str(), std::string(name) == "script_enc")) << name;
    const int64_t rows = static_cast<int64_t>(Ref().alphabet.size()) + 1;
    // The input is one batch of the rows by kScriptColumns matrix; the output holds two values.
    EXPECT_EQ(model.InputShape(), (std::vector<int64_t>{1, rows, kScriptColumns}));
    EXPECT_EQ(model.OutputShape(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(model.Alphabet().size(), Ref().alphabet.size());
    // Each text after another: what one text set must not linger into the next.
    for (const std::string& t : texts) {
      float score = -1;
      ASSERT_TRUE(model.Evaluate(t.data(), static_cast<int32_t>(t.size()), score));
      EXPECT_NEAR(score, Ref().Score(t), 2e-6f) << name << ": " << t.substr(0, 40);
    }
  }
}

TEST_F(ScriptModelTest, DefinitionsThatDoNotFitAreRefused) {
  const auto dir = mltest::Scratch();
  // Copies the onnx to sbad.onnx. The cfg is always removed and written again only when not empty,
  // so an empty string means no cfg file.
  auto stage = [&](const char* onnx, const std::string& cfg) {
    mltest::CopyOver(mltest::ModelDir() / onnx, dir / "sbad.onnx");
    std::filesystem::remove(dir / "sbad.cfg");
    if (!cfg.empty()) mltest::WriteText(dir / "sbad.cfg", cfg);
    return mltest::Wide(dir / "sbad");
  };
  const std::vector<unsigned char> cfgBytes = mltest::ReadBytes(mltest::ModelDir() / "script.cfg");
  const std::string cfg(cfgBytes.begin(), cfgBytes.end());
  struct Case {
    const char* onnx;
    std::string cfg;
    const char* line;
  } cases[] = {
      // One row short of the alphabet: the matrix could never be filled.
      {"script_short.onnx", cfg, "[e] Model does not fit its definition: input 0 holds "},
      {"script_one_output.onnx", cfg, "output 0 holds 1 value"},
      {"static.onnx", cfg, "output 0 holds 1 value"},
      {"garbage.onnx", cfg, "[e] Failed loading ONNX model Error: [ "},
      {"empty.onnx", cfg, "[e] Failed loading ONNX model Error: [ "},
      {"script.onnx", "", "[e] Scaler not read/found "},
  };
  for (const Case& c : cases) {
    MLScriptModel fresh;
    // A good definition is loaded before each bad one. After the bad load fails, IsLoaded is
    // false, so a failed load also drops what was held.
    ASSERT_TRUE(model.LoadModel(Base("script").c_str(), false));
    TakeLog();
    const std::wstring base = stage(c.onnx, c.cfg);
    EXPECT_FALSE(model.LoadModel(base.c_str(), false)) << c.onnx;
    EXPECT_FALSE(fresh.LoadModel(base.c_str(), false)) << c.onnx;
    const std::string log = TakeLog();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.onnx << ": " << log;
    // A missing cfg logs only the scaler line, without the "Unable to load" line.
    if (std::string(c.line).find("Scaler") == std::string::npos) {
      EXPECT_NE(log.find("[e] Unable to load model in "), std::string::npos) << c.onnx;
    }
    EXPECT_FALSE(model.IsLoaded());
    float score = 5;
    EXPECT_FALSE(model.Evaluate("abc", 3, score));
    EXPECT_EQ(score, 0.0f);
  }
  std::filesystem::remove(dir / "sbad.onnx");
  // Without sbad.onnx the pair is not found at all, which logs a different line than a definition
  // that fails to load.
  EXPECT_FALSE(model.LoadModel(mltest::Wide(dir / "sbad").c_str(), false));
  EXPECT_NE(TakeLog().find("[e] Unable to find a model in "), std::string::npos);
  // Loads the static definition's wrong-key file through the script holder.
  EXPECT_FALSE(model.LoadModel(Base("static_wrongkey").c_str(), true));
  EXPECT_NE(TakeLog().find("[e] Unable to load model in "), std::string::npos);
}

TEST_F(ScriptModelTest, ShortAlphabetFileKeepsTheAlphabet) {
  ASSERT_TRUE(model.LoadModel(Base("script").c_str(), false));
  const auto before = model.Alphabet();
  const auto dir = mltest::Scratch();
  mltest::CopyOver(mltest::ModelDir() / "script.onnx", dir / "keep.onnx");
  // "97\r\n" is 4 bytes, at most 32, so loading succeeds and keeps the earlier alphabet.
  mltest::WriteText(dir / "keep.cfg", "97\r\n");
  ASSERT_TRUE(model.LoadModel(mltest::Wide(dir / "keep").c_str(), false));
  EXPECT_EQ(model.Alphabet(), before);
  model.UnloadModel();
  EXPECT_EQ(model.Alphabet(), before);
  float score = 1;
  // UnloadModel keeps the alphabet, yet Evaluate fails with no model held.
  EXPECT_FALSE(model.Evaluate("a", 1, score));

  // A fresh holder keeps its empty alphabet: the matrix is the upper-case row alone, which
  // the model's larger input holds.
  MLScriptModel fresh;
  ASSERT_TRUE(fresh.LoadModel(mltest::Wide(dir / "keep").c_str(), false));
  EXPECT_TRUE(fresh.Alphabet().empty());
}

// Input 0 may hold more than the one-hot matrix: the matrix fills its start and the rest stays
// zero, text after text (the model's score leaves the reference's unless every value past the
// matrix is zero).
TEST_F(ScriptModelTest, LargerInputHoldsTheMatrixAtItsStart) {
  // This first load only supplies the alphabet that the wide definition's cfg would otherwise
  // need.
  ASSERT_TRUE(model.LoadModel(Base("script").c_str(), false));  // the alphabet
  const auto dir = mltest::Scratch();
  mltest::CopyOver(mltest::ModelDir() / "script_wide.onnx", dir / "wide.onnx");
  mltest::CopyOver(mltest::ModelDir() / "script.cfg", dir / "wide.cfg");
  ASSERT_TRUE(model.LoadModel(mltest::Wide(dir / "wide").c_str(), false)) << TakeLog();
  const int64_t matrix = (static_cast<int64_t>(Ref().alphabet.size()) + 1) * kScriptColumns;
  // The wide model's input holds kScriptColumns + 5 values beyond the one-hot matrix.
  EXPECT_EQ(model.InputCount(), matrix + kScriptColumns + 5);
  for (const std::string& t : {std::string("ABCxyz eval(unescape('%41'))"), RandomText(3, 5000), std::string("a")}) {
    float score = -1;
    ASSERT_TRUE(model.Evaluate(t.data(), static_cast<int32_t>(t.size()), score));
    EXPECT_NEAR(score, Ref().Score(t), 2e-6f) << t.substr(0, 40);
  }
}

}  // namespace
