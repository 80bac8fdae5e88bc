// Encrypted definition files: ReadModelFile and the definition readers over a file holding the
// input, and the cipher's round trip of the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ml/model_file.h"
#include "platform/text.h"

namespace {

std::string ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/ostrik_fuzz_model_" + std::to_string(getpid()) + ".bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = ScratchFile();
    static const std::wstring widePath = platform::ToWide(path);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) return 0;

    for (bool encrypted : {true, false}) {
        int64_t length = -1;
        unsigned char* content = ReadModelFile(widePath.c_str(), encrypted, &length);
        if (content) {
            const int64_t expected = encrypted ? static_cast<int64_t>(size) - 32 : static_cast<int64_t>(size);
            // The content is followed by one zero byte.
            if (length != expected || content[length] != 0) __builtin_trap();
            if (!encrypted && std::memcmp(content, data, size) != 0) __builtin_trap();
            std::free(content);
        }
    }
    int32_t modelSize = 0;
    if (unsigned char* model = ReadDefinitionModel(widePath, true, &modelSize)) std::free(model);
    int64_t textSize = 0;
    if (unsigned char* text = ReadDefinitionText(widePath, true, &textSize)) std::free(text);

    // Encrypting the input under the file key and decrypting it gives the input and a zero fill.
    ModelKeyString key;
    key.length = 0;
    if (BuildKeyString(&key, ModelFileKey, ModelFileKeyCount) != ModelKeyString::kCapacity) __builtin_trap();
    unsigned char iv[32];
    for (int i = 0; i < 32; ++i) iv[i] = size > static_cast<size_t>(i) ? data[i] : static_cast<unsigned char>(i);
    const int64_t total = EncryptedModelSize(static_cast<int64_t>(size));
    std::vector<unsigned char> sealed(static_cast<size_t>(total));
    if (EncryptModelBuffer(data, static_cast<int64_t>(size), iv, sealed.data(), total, key.bytes) != total)
        __builtin_trap();
    std::vector<unsigned char> opened(static_cast<size_t>(total - 32));
    if (!DecryptModelBuffer(sealed.data(), opened.data(), static_cast<int32_t>(total), static_cast<int32_t>(opened.size()),
                            key.bytes))
        __builtin_trap();
    if (std::memcmp(opened.data(), data, size) != 0) __builtin_trap();
    for (size_t i = size; i < opened.size(); ++i)
        if (opened[i] != 0) __builtin_trap();
    SecureClearString(&key);
    return 0;
}
