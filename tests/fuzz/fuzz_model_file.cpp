// Encrypted definition files: ReadModelFile and the model reader over a file holding the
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
        const DefinitionContent content = ReadModelFile(widePath.c_str(), encrypted);
        // A fault comes without a block, content with one.
        if ((content.bytes != nullptr) != static_cast<bool>(content)) __builtin_trap();
        if (content) {
            const int64_t expected = encrypted ? static_cast<int64_t>(size) - 32 : static_cast<int64_t>(size);
            // The content is followed by one zero byte.
            if (content.size != expected || content.bytes.get()[content.size] != 0) __builtin_trap();
            if (!encrypted && std::memcmp(content.bytes.get(), data, size) != 0) __builtin_trap();
        }
    }
    const DefinitionContent model = ReadDefinitionModel(widePath, true);
    if (model && (model.size < 1 || model.size > static_cast<int64_t>(size))) __builtin_trap();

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
    if (DecryptModelBuffer(sealed.data(), opened.data(), static_cast<int32_t>(total), static_cast<int32_t>(opened.size()),
                           key.bytes) != DefinitionFault::none)
        __builtin_trap();
    if (std::memcmp(opened.data(), data, size) != 0) __builtin_trap();
    for (size_t i = size; i < opened.size(); ++i)
        if (opened[i] != 0) __builtin_trap();
    SecureClearString(&key);
    return 0;
}
