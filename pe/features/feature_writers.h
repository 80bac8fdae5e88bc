// Streaming writers of named properties: the feature JSON document is built through these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rapidjson {
template <typename Encoding, typename Allocator>
class GenericStringBuffer;
}

// Every operation does nothing by default; a writer overrides what it produces.
// Keys are NUL-terminated and may be null (root object, array elements).
class PropertyWriter {
public:
    virtual ~PropertyWriter();
    virtual void WriteBool(const char* key, bool value);
    virtual void WriteInt(const char* key, int32_t value);
    virtual void WriteInt64(const char* key, int64_t value);
    virtual void WriteString(const char* key, std::string value);
    virtual void WriteText(const char* key, const char* value);
    virtual void WriteDouble(const char* key, double value);
    virtual void BeginObject(const char* key);
    virtual void EndObject();
    virtual void BeginArray(const char* key);
    virtual void EndArray();
    virtual std::string GetText();
    virtual void Save(const wchar_t* path);
    // Replaces the file at path with exactly these bytes; silently nothing when it cannot
    // be created.
    virtual void WriteBufferToFile(const wchar_t* path, const void* data, uint32_t length);
};

// Compact JSON text in memory (UTF-8 passed through unchecked, doubles in their shortest
// round-trip form).
class JsonFeatureWriter : public PropertyWriter {
public:
    JsonFeatureWriter();
    ~JsonFeatureWriter() override;
    JsonFeatureWriter(const JsonFeatureWriter&) = delete;
    JsonFeatureWriter& operator=(const JsonFeatureWriter&) = delete;

    void WriteBool(const char* key, bool value) override;
    void WriteInt(const char* key, int32_t value) override;
    void WriteInt64(const char* key, int64_t value) override;
    void WriteString(const char* key, std::string value) override;
    void WriteText(const char* key, const char* value) override;
    // A value that is not finite is written as null, so the document stays valid JSON.
    void WriteDouble(const char* key, double value) override;
    void BeginObject(const char* key) override;
    void EndObject() override;
    void BeginArray(const char* key) override;
    void EndArray() override;
    // The text so far; also printed to standard output.
    std::string GetText() override;
    void Save(const wchar_t* path) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Passes every call on to its members, in the order they were added; owns none of them.
class FeatureWriter : public PropertyWriter {
public:
    void WriteBool(const char* key, bool value) override;
    void WriteInt(const char* key, int32_t value) override;
    void WriteInt64(const char* key, int64_t value) override;
    void WriteString(const char* key, std::string value) override;
    void WriteText(const char* key, const char* value) override;
    void WriteDouble(const char* key, double value) override;
    void BeginObject(const char* key) override;
    void EndObject() override;
    void BeginArray(const char* key) override;
    void EndArray() override;
    std::string GetText() override;  // asks every member, returns empty text
    void Save(const wchar_t* path) override;
    virtual void AddWriter(PropertyWriter* writer);

private:
    std::vector<PropertyWriter*> writers;
};

// Opens an object (array) on construction and closes it on destruction, also while an
// exception unwinds, so a step that fails half-way leaves its brackets balanced.
// An empty writer pointer writes nothing.
class JsonObjectScope {
public:
    JsonObjectScope(std::shared_ptr<PropertyWriter> writer, const char* key);
    ~JsonObjectScope();
    JsonObjectScope(const JsonObjectScope&) = delete;
    JsonObjectScope& operator=(const JsonObjectScope&) = delete;

private:
    std::shared_ptr<PropertyWriter> writer;
};

class JsonArrayScope {
public:
    JsonArrayScope(std::shared_ptr<PropertyWriter> writer, const char* key);
    ~JsonArrayScope();
    JsonArrayScope(const JsonArrayScope&) = delete;
    JsonArrayScope& operator=(const JsonArrayScope&) = delete;

private:
    std::shared_ptr<PropertyWriter> writer;
};
