#include "pe/features/feature_dump.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>

#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "pe/features/regular_file.h"

namespace {

// "%.5f" of every feature widened to double, one per line; room for the widest float.
std::string FeatureList() {
    std::string text;
    text.reserve(kPeFeatureCount * 12);
    char line[64];
    for (size_t i = 0; i < kPeFeatureCount; ++i) {
        const int n = std::snprintf(line, sizeof line, "%.5f\n", double(PeFeatureVector[i]));
        if (n > 0) text.append(line, std::min(size_t(n), sizeof line - 1));
    }
    return text;
}

void LogException(const char* what) noexcept {
    try {
        PeLogMessage(L"[e] %hs exception %hs", "peFeaturesToJson", EscapeForPeLog(what).c_str());
    } catch (...) {
    }
}

}  // namespace

void peFeaturesToJson(std::wstring filePath, std::wstring jsonPath) {
    bool jsonWritten = false, textWritten = false;
    // Both files are checked, written and removed in the one folder found for jsonPath.
    platform::Folder folder;
    std::wstring jsonName;
    try {
        // Found first, so that a dump cut short anywhere can take its older files away.
        if (!jsonPath.empty()) folder.Open(jsonPath, false, &jsonName);
        const bool verbose = PeLogVerbosity() >= 3;
        if (verbose) PeLogMessage(L"[i] PEFeatureExtractor on %s", PeLogText(filePath).c_str());
        std::unique_ptr<PEInfoBase> info = CreatePEInfoExtractor(filePath, true);
        std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 0.0f);
        FillPeFeatureVector(info);
        if (jsonPath.empty()) return;

        if (!folder.Refused().empty()) {
            // Another user could swap what lies on the way: nothing is written, nothing removed.
            PeLogMessage(L"[e] peFeaturesToJson refuses %s: the folder %s may be changed by another user",
                         PeLogText(jsonPath).c_str(), PeLogText(folder.Refused()).c_str());
            return;
        }
        info->SaveJson(jsonPath.c_str());
        jsonWritten = folder.IsOpen() && IsPlainFile(folder.Attributes(jsonName));
        const std::wstring textPath = jsonPath + L".txt";
        const std::string list = FeatureList();
        textWritten = folder.IsOpen() && ReplaceRegularFile(folder, jsonName + L".txt", list.data(), list.size());
        if (!textWritten) PeLogMessage(L"[e] feature.txt doesn't exist %s", PeLogText(textPath).c_str());
        if (verbose) {
            if (jsonWritten)
                PeLogMessage(L"[i] output %s", PeLogText(jsonPath).c_str());
            else
                PeLogMessage(L"[e] output doesn't exist %s", PeLogText(jsonPath).c_str());
        }
    } catch (const std::exception& e) {
        LogException(e.what());
    } catch (...) {
        LogException("unknown exception");
    }
    // Cut short: what this dump did not write must not stand in from an earlier one.
    try {
        if (folder.IsOpen()) {
            if (!jsonWritten) RemoveStaleFile(folder, jsonName);
            if (!textWritten) RemoveStaleFile(folder, jsonName + L".txt");
        }
    } catch (...) {
    }
}
