// Trace hook of the bus. The bus never writes the process log; it hands every line to the
// process-wide LogCallbacks, which drops it at once unless an embedding program installed a sink.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/win32.h"

// The sink receives the formatted line as UTF-8 (narrow lines as they were formatted).
typedef DWORD (*ObLogSink)(void* context, uint32_t level, const char* component, const char* tag,
                           const char* text);
typedef bool (*ObLogFilter)(void* context, uint32_t level, const char* component, const char* tag);

class LogCallbacks {
 public:
  static LogCallbacks& GetInstance();

  LogCallbacks();
  virtual ~LogCallbacks();
  virtual DWORD Log(uint32_t level, const char* component, const char* tag, const wchar_t* format, ...);
  virtual DWORD Log(uint32_t level, const char* component, const char* tag, const char* format, ...);
  virtual DWORD LogV(uint32_t level, const char* component, const char* tag, const wchar_t* format,
                     va_list args);
  virtual DWORD LogV(uint32_t level, const char* component, const char* tag, const char* format,
                     va_list args);

  // Format into buffer (size in bytes): 0, ERROR_INSUFFICIENT_BUFFER when the text was cut to
  // fit, or another error.
  // The wide form leaves UTF-8 in the buffer.
  static DWORD FormatText(const wchar_t* format, va_list args, char* buffer, size_t size);
  static DWORD FormatText(const char* format, va_list args, char* buffer, size_t size);

  // Installed before the bus starts; not synchronised.
  void SetSink(ObLogSink sink, void* context);
  void SetFilter(ObLogFilter filter, void* context);
  void SetDefaults(const char* component, const char* tag);
  bool HasSink() const { return sink != nullptr; }

  LogCallbacks(const LogCallbacks&) = delete;
  LogCallbacks& operator=(const LogCallbacks&) = delete;

 private:
  // The body of both LogV forms: stack buffer first, one heap buffer when the text is cut.
  template <class Char, size_t StackBytes, size_t HeapBytes>
  DWORD FormatAndSink(uint32_t level, const char* component, const char* tag, const Char* format, va_list args,
                      const Char* failureFormat);

  void* sinkContext = nullptr;
  ObLogSink sink = nullptr;
  void* filterContext = nullptr;
  ObLogFilter filter = nullptr;
  std::string defaultComponent;
  std::string defaultTag;
};

// The bus's trace call: "%s" takes a wide string, "%hs" a narrow one.
DWORD Trace(const char* tag, uint32_t level, const wchar_t* format, ...);
// Call sites test this before building costly arguments, so that without a sink nothing is formatted.
inline bool TraceEnabled() { return LogCallbacks::GetInstance().HasSink(); }

// "0x2 \"The system cannot find the file specified\"", or the hexadecimal code alone.
std::wstring FormatErrorText(DWORD code);
// The system's (or the module's) text for the code, trailing dots and blanks removed; empty when none.
std::wstring FormatSystemMessage(DWORD code, HMODULE module);
// "1d1h1m1s1ms" style; output holds 128 bytes. Returns output (nullptr without one).
char* FormatDuration(uint64_t milliseconds, char* output);
