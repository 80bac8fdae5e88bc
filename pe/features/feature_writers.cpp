/*
 * Implements the property-writer family: a base whose calls do nothing, a JSON writer that streams
 * keyed values into an in-memory RapidJSON buffer, a fan-out writer that repeats each call on its
 * members, and scopes that pair Begin and End calls. Callers emit a flat sequence of key/value and
 * begin/end calls. The JSON writer turns that sequence into compact text, which GetText returns
 * and Save hands to WriteBufferToFile. Nesting is the callers' duty: a Begin without its End
 * leaves the text unbalanced.
 */
#include "pe/features/feature_writers.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pe/features/regular_file.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

// ---------------------------------------------------------------------------------------
// PropertyWriter

PropertyWriter::~PropertyWriter() = default;
void PropertyWriter::WriteBool(const char*, bool) {}
void PropertyWriter::WriteInt(const char*, int32_t) {}
void PropertyWriter::WriteInt64(const char*, int64_t) {}
void PropertyWriter::WriteString(const char*, std::string) {}
void PropertyWriter::WriteText(const char*, const char*) {}
void PropertyWriter::WriteDouble(const char*, double) {}
void PropertyWriter::BeginObject(const char*) {}
void PropertyWriter::EndObject() {}
void PropertyWriter::BeginArray(const char*) {}
void PropertyWriter::EndArray() {}
std::string PropertyWriter::GetText() { return std::string(); }
void PropertyWriter::Save(const wchar_t*) {}

void PropertyWriter::WriteBufferToFile(const wchar_t* path, const void* data, uint32_t length) {
    // A null path is dropped here, so Save(nullptr) on any writer does nothing.
    if (path == nullptr) return;
    // Whole or not at all: the host takes a file that exists for a finished one.
    ReplaceRegularFile(path, data, length);
}

// ---------------------------------------------------------------------------------------
// JsonFeatureWriter

struct JsonFeatureWriter::Impl {
    // Holds the JSON text as it grows; GetText and Save read it as it stands, without closing any
    // object or array still open.
    rapidjson::StringBuffer buffer;
    std::unique_ptr<rapidjson::Writer<rapidjson::StringBuffer>> json;

    // The writer is built in the initializer list after buffer exists, because it keeps a
    // reference to buffer and appends to it.
    Impl() : json(std::make_unique<rapidjson::Writer<rapidjson::StringBuffer>>(buffer)) {}
    ~Impl() { json.reset(); }  // the writer goes before the buffer it appends to

    void Key(const char* key) {
        // A null key writes no key, so the same Write call serves array elements and the root
        // object, which in JSON carry no key.
        if (key != nullptr) json->Key(key, rapidjson::SizeType(std::strlen(key)));
    }
};

JsonFeatureWriter::JsonFeatureWriter() : impl(std::make_unique<Impl>()) {}
JsonFeatureWriter::~JsonFeatureWriter() = default;

void JsonFeatureWriter::WriteBool(const char* key, bool value) {
    impl->Key(key);
    impl->json->Bool(value);
}

void JsonFeatureWriter::WriteInt(const char* key, int32_t value) {
    impl->Key(key);
    impl->json->Int(value);
}

void JsonFeatureWriter::WriteInt64(const char* key, int64_t value) {
    impl->Key(key);
    impl->json->Int64(value);
}

void JsonFeatureWriter::WriteString(const char* key, std::string value) {
    impl->Key(key);
    // Up to the first NUL, not the stored length.
    impl->json->String(value.c_str(), rapidjson::SizeType(std::strlen(value.c_str())));
}

void JsonFeatureWriter::WriteText(const char* key, const char* value) {
    impl->Key(key);
    // A null value is written as an empty string, not as JSON null.
    if (value == nullptr) value = "";
    impl->json->String(value, rapidjson::SizeType(std::strlen(value)));
}

void JsonFeatureWriter::WriteDouble(const char* key, double value) {
    impl->Key(key);
    // RapidJSON refuses NaN and infinities and would leave a key without a value.
    if (std::isfinite(value))
        impl->json->Double(value);
    else
        impl->json->Null();
}

void JsonFeatureWriter::BeginObject(const char* key) {
    impl->Key(key);
    impl->json->StartObject();
}

void JsonFeatureWriter::EndObject() { impl->json->EndObject(); }

void JsonFeatureWriter::BeginArray(const char* key) {
    impl->Key(key);
    impl->json->StartArray();
}

void JsonFeatureWriter::EndArray() { impl->json->EndArray(); }

std::string JsonFeatureWriter::GetText() {
    // A copy of the buffer at this moment; while an object is still open, the text is only a
    // prefix of a JSON document.
    std::string text(impl->buffer.GetString(), impl->buffer.GetSize());
    // Every call echoes the text to standard output and flushes, so calling GetText twice prints
    // it twice.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return text;
}

void JsonFeatureWriter::Save(const wchar_t* path) {
    // The size is narrowed to 32 bits for WriteBufferToFile, which is virtual, so a subclass can
    // change where the bytes go.
    WriteBufferToFile(path, impl->buffer.GetString(), uint32_t(impl->buffer.GetSize()));
}

// ---------------------------------------------------------------------------------------
// FeatureWriter

void FeatureWriter::WriteBool(const char* key, bool value) {
    // Members are called in the order they were added. A member added partway through a document
    // sees only the later calls, so its End calls can outnumber its Begin calls.
    for (PropertyWriter* w : writers) w->WriteBool(key, value);
}
void FeatureWriter::WriteInt(const char* key, int32_t value) {
    for (PropertyWriter* w : writers) w->WriteInt(key, value);
}
void FeatureWriter::WriteInt64(const char* key, int64_t value) {
    for (PropertyWriter* w : writers) w->WriteInt64(key, value);
}
void FeatureWriter::WriteString(const char* key, std::string value) {
    // value is a copy, and each member receives its own copy of it in turn.
    for (PropertyWriter* w : writers) w->WriteString(key, value);
}
void FeatureWriter::WriteText(const char* key, const char* value) {
    for (PropertyWriter* w : writers) w->WriteText(key, value);
}
void FeatureWriter::WriteDouble(const char* key, double value) {
    for (PropertyWriter* w : writers) w->WriteDouble(key, value);
}
void FeatureWriter::BeginObject(const char* key) {
    for (PropertyWriter* w : writers) w->BeginObject(key);
}
void FeatureWriter::EndObject() {
    for (PropertyWriter* w : writers) w->EndObject();
}
void FeatureWriter::BeginArray(const char* key) {
    for (PropertyWriter* w : writers) w->BeginArray(key);
}
void FeatureWriter::EndArray() {
    for (PropertyWriter* w : writers) w->EndArray();
}
std::string FeatureWriter::GetText() {
    // Each member's text is requested and thrown away; a JsonFeatureWriter member still prints its
    // own text to stdout while doing so.
    for (PropertyWriter* w : writers) (void)w->GetText();
    return std::string();
}
void FeatureWriter::Save(const wchar_t* path) {
    // Every member gets the same path, so members that write files replace the same file in turn
    // and the last one's bytes remain.
    for (PropertyWriter* w : writers) w->Save(path);
}
// Only the raw pointer is stored. The writer must be non-null and outlive this object, and adding
// it twice makes it receive every call twice.
void FeatureWriter::AddWriter(PropertyWriter* writer) { writers.push_back(writer); }

// ---------------------------------------------------------------------------------------
// Scopes

JsonObjectScope::JsonObjectScope(std::shared_ptr<PropertyWriter> w, const char* key) : writer(std::move(w)) {
    // The scope holds a share of the writer, so the writer stays alive until the matching End call
    // even if the caller drops its own pointer.
    if (writer) writer->BeginObject(key);
}

JsonObjectScope::~JsonObjectScope() {
    if (writer) writer->EndObject();
    writer.reset();
}

JsonArrayScope::JsonArrayScope(std::shared_ptr<PropertyWriter> w, const char* key) : writer(std::move(w)) {
    if (writer) writer->BeginArray(key);
}

JsonArrayScope::~JsonArrayScope() {
    if (writer) writer->EndArray();
    writer.reset();
}
