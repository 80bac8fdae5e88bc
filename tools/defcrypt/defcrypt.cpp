// Encrypts (or decrypts) one definition file in the worker's format: a random 32-byte IV, then
// the content padded with zero bytes to whole 32-byte blocks, Rijndael-256/256 CBC under the
// build's model-file key (or a key given in hex, for tests).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ml/model_file.h"
#include "ostrik_settings.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "tools/utf8_main.h"

namespace {

// Called with stdout for --help or -h, which exits 0, and with stderr on bad usage, which exits 2.
void Usage(FILE* out) {
  std::fputs(
      "usage: ostrik-defcrypt [-d] [--key HEX64] INPUT OUTPUT\n"
      "  encrypts INPUT into OUTPUT with the build's model-file key: a random 32-byte IV, then\n"
      "  the content padded with zero bytes to whole 32-byte blocks (Rijndael, 256-bit block and\n"
      "  key, CBC), as the worker reads \"LoadEncrypted\" definitions;\n"
      "  -d decrypts instead (the output keeps the zero bytes of the last block).\n"
      "  --key HEX64  another key than the build's: 32 bytes as 64 hex digits.\n"
      "  --help       this text.\n"
      "The format has no length and no check value: -d with a wrong key (or of a file that was\n"
      "never encrypted, when its size is a multiple of 32) writes other bytes and succeeds;\n"
      "nothing can tell (a model decrypted so does not load in the worker).\n"
      "exit status: 0 done, 1 a file could not be read or written, or its size is no encrypted\n"
      "file's (64 bytes or more, whole 32-byte blocks), 2 bad usage.\n",
      out);
}

// path is UTF-8; Windows' narrow fopen would read it in the ANSI code page.
FILE* Open(const char* path, const wchar_t* mode) {
#ifdef _WIN32
  // _wfopen takes the UTF-8 path and the mode as wide strings, so names outside the ANSI code page
  // still open.
  return _wfopen(platform::ToWide(path).c_str(), mode);
#else
  // Elsewhere the path is passed as it is and only the wide mode is turned back into narrow text.
  return std::fopen(path, platform::ToUtf8(mode).c_str());
#endif
}

// Reads the whole file in 64 KiB chunks. data is cleared only after the open succeeds. An empty
// file gives empty data and true; an open or read error gives false.
bool ReadAll(const char* path, std::vector<unsigned char>& data) {
  FILE* f = Open(path, L"rb");
  if (!f) return false;
  data.clear();
  unsigned char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + got);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The result of fclose is checked as well, since a buffered write may only fail when the file is
// closed.
bool WriteAll(const char* path, const unsigned char* data, size_t size) {
  FILE* f = Open(path, L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Either letter case is accepted; -1 marks a character that is not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly 64 digits. Each pair forms one byte, so "0a" gives 0*16+10 = 10. length is set
// only when every pair parses.
bool ParseHexKey(const char* text, ModelKeyString& key) {
  if (std::strlen(text) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  key.length = 32;
  return true;
}

}  // namespace

// A lone "-" has no second character, so it counts as a path. A "--key" with nothing after it
// falls into the unknown-option branch. When --key is given twice, the last one wins.
int Main(int argc, char** argv) {
  bool decrypt = false;
  const char* hexKey = nullptr;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-d") == 0) {
      decrypt = true;
    } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
      hexKey = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1]) {
      std::fprintf(stderr, "ostrik-defcrypt: unknown option or no value: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.size() != 2) {
    Usage(stderr);
    return 2;
  }

  std::vector<unsigned char> input;
  if (!ReadAll(paths[0], input)) {
    std::fprintf(stderr, "ostrik-defcrypt: cannot read %s\n", paths[0]);
    return 1;
  }

  // length starts at 0, so a key that was never filled is not taken as a valid one.
  ModelKeyString key;
  key.length = 0;
  // The hex key must parse, or the built key must come out at exactly 32 bytes; otherwise the exit
  // is 2, as for bad usage.
  const bool haveKey = hexKey ? ParseHexKey(hexKey, key)
                              : BuildKeyString(&key, ostrik_settings::kModelFileKeyInts,
                                               sizeof(ostrik_settings::kModelFileKeyInts) / sizeof(int)) == 32;
  if (!haveKey) {
    SecureClearString(&key);
    std::fprintf(stderr, "ostrik-defcrypt: the key must be 32 bytes (64 hex digits)\n");
    return 2;
  }

  std::vector<unsigned char> output;
  bool ok = false;
  if (decrypt) {
    // Input must hold the 32-byte IV plus at least one block and fit an int32_t. The output drops
    // the IV, so 96 bytes in gives 64 out. Success means DecryptModelBuffer returns
    // DefinitionFault::none.
    if (input.size() <= 0x7FFFFFFF && input.size() >= 64) {
      output.resize(input.size() - 32);
      ok = DecryptModelBuffer(input.data(), output.data(), static_cast<int32_t>(input.size()),
                              static_cast<int32_t>(output.size()), key.bytes) == DefinitionFault::none;
    }
  } else {
    unsigned char iv[32];
    std::random_device random;
    // Each call to random_device yields an unsigned int; the cast keeps its low 8 bits for each IV
    // byte.
    for (unsigned char& b : iv) b = static_cast<unsigned char>(random());
    // EncryptedModelSize fixes the output size. Encryption counts as done only when
    // EncryptModelBuffer returns exactly that size.
    output.resize(static_cast<size_t>(EncryptedModelSize(static_cast<int64_t>(input.size()))));
    ok = EncryptModelBuffer(input.data(), static_cast<int64_t>(input.size()), iv, output.data(),
                            static_cast<int64_t>(output.size()), key.bytes) == static_cast<int64_t>(output.size());
  }
  // The key is cleared before either exit path, whether the step succeeded or failed.
  SecureClearString(&key);
  if (!ok) {
    std::fprintf(stderr, "ostrik-defcrypt: %s failed (an encrypted file has whole 32-byte blocks, 64 bytes or more)\n",
                 decrypt ? "decryption" : "encryption");
    return 1;
  }
  // OUTPUT is opened only after the conversion succeeds, so a failed run never creates or
  // truncates it.
  if (!WriteAll(paths[1], output.data(), output.size())) {
    std::fprintf(stderr, "ostrik-defcrypt: cannot write %s\n", paths[1]);
    return 1;
  }
  return 0;
}
