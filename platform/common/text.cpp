// UTF conversions and the printf-style formatter with Microsoft's conventions. Built on every
// platform so that both builds format alike; uses no locale-dependent routine.
#include "platform/text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Stands in for each undecodable sequence in ToWide and ToUtf8.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; on an invalid sequence returns false and advances past its
// maximal valid prefix (at least one byte).
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  // Requires i < s.size(); every caller loops only while that holds.
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF never start a valid sequence. The first continuation byte's range is
  // narrowed: E0 needs A0 or more (no overlong forms), ED stops at 9F (no surrogates), F0 needs 90
  // or more, F4 stops at 8F (nothing past U+10FFFF). ED A0 80 fails at A0, leaving i one past ED.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    // A sequence cut short by the end consumes what it had, so it yields one replacement, not
    // several.
    if (i >= s.size()) return false;
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return false;
    // Only the first continuation byte has the narrowed range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return true;
}

void AppendWide(std::wstring& out, char32_t cp) {
  if constexpr (sizeof(wchar_t) == 2) {
    // With 2-byte wchar_t, U+1F600 becomes 0xF600 after the subtraction, giving the pair D83D
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// Decodes one code point of wide text; false for an unpaired surrogate or a value beyond U+10FFFF.
bool DecodeWide(std::wstring_view s, size_t& i, char32_t& cp) {
  char32_t c = static_cast<char32_t>(s[i]);
  if constexpr (sizeof(wchar_t) == 2) c &= 0xFFFF;
  ++i;
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A lone high surrogate consumes only
  // itself, so the unit after it is decoded on its own. With 4-byte wchar_t any surrogate value is
  // refused.
  if (c >= 0xD800 && c <= 0xDBFF) {
    if constexpr (sizeof(wchar_t) == 2) {
      if (i < s.size()) {
        char32_t d = static_cast<char32_t>(s[i]) & 0xFFFF;
        if (d >= 0xDC00 && d <= 0xDFFF) {
          ++i;
          cp = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
          return true;
        }
      }
    }
    return false;
  }
  if ((c >= 0xDC00 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  cp = c;
  return true;
}

// The decoders only hand it values up to U+10FFFF that are not surrogates; U+20AC becomes E2 82
// AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Each byte gives at most one wide unit, so reserving the byte count is enough.
std::wstring ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    AppendWide(out, DecodeUtf8(utf8, i, cp) ? cp : kReplacement);
  }
  return out;
}

std::string ToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size();) {
    char32_t cp;
    AppendUtf8(out, DecodeWide(wide, i, cp) ? cp : kReplacement);
  }
  return out;
}

// On the first invalid sequence it returns false, and out keeps only the text converted before it.
bool ToWideStrict(std::string_view utf8, std::wstring& out) {
  out.clear();
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    if (!DecodeUtf8(utf8, i, cp)) return false;
    AppendWide(out, cp);
  }
  return true;
}

bool ToUtf8Strict(std::wstring_view wide, std::string& out) {
  out.clear();
  for (size_t i = 0; i < wide.size();) {
    char32_t cp;
    if (!DecodeWide(wide, i, cp)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

// With 4-byte wchar_t, values from U+10000 to U+10FFFF count 2 units, as a surrogate pair in
// UTF-16 would; all others count 1.
size_t Utf16Length(std::wstring_view wide) {
  if constexpr (sizeof(wchar_t) == 2) {
    return wide.size();
  } else {
    size_t n = 0;
    for (wchar_t c : wide) {
      uint32_t v = static_cast<uint32_t>(c);
      n += (v >= 0x10000u && v <= 0x10FFFFu) ? 2 : 1;
    }
    return n;
  }
}

namespace {

// Wrapping va_list lets helpers take it by reference and consume arguments from one shared list.
struct Args {
  va_list ap;
};

enum class Len { None, hh, h, l, ll, L, j, z, t, I32, I64 };

// A precision of -1 means none was given; a width of 0 means no padding.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
  Len len = Len::None;
};

// Writes straight into the caller's string; Pad does nothing for n <= 0, so text wider than its
// field is never cut.
template <class Ch>
struct Out {
  std::basic_string<Ch>& s;
  void Put(std::basic_string_view<Ch> v) { s.append(v); }
  void Pad(Ch c, int n) {
    if (n > 0) s.append(static_cast<size_t>(n), c);
  }
};

// Text in the output's character type.
inline std::wstring Convert(std::wstring*, std::string_view narrow) { return ToWide(narrow); }
// The null pointer's type only picks the overload for the output's character type; narrow input is
// taken as UTF-8.
inline std::wstring Convert(std::wstring*, std::wstring_view wide) { return std::wstring(wide); }
inline std::string Convert(std::string*, std::wstring_view wide) { return ToUtf8(wide); }
inline std::string Convert(std::string*, std::string_view narrow) { return std::string(narrow); }

// Widens byte by byte, so it is only used for ASCII signs, prefixes and digits.
template <class Ch>
std::basic_string<Ch> FromAscii(std::string_view a) {
  return std::basic_string<Ch>(a.begin(), a.end());
}

// Pads body (already holding sign/prefix in front) to the field width.
template <class Ch>
void Emit(Out<Ch>& out, const Spec& sp, std::string_view prefix, std::string_view digits, bool zeroPad) {
  // Width 8 with prefix "-" and digits "42" pads 5: right gives "     -42", zero padding gives
  // "-0000042", left gives "-42     ".
  int len = static_cast<int>(prefix.size() + digits.size());
  int pad = sp.width - len;
  if (sp.left) {
    out.Put(FromAscii<Ch>(prefix));
    out.Put(FromAscii<Ch>(digits));
    out.Pad(Ch(' '), pad);
  } else if (zeroPad) {
    out.Put(FromAscii<Ch>(prefix));
    out.Pad(Ch('0'), pad);
    out.Put(FromAscii<Ch>(digits));
  } else {
    out.Pad(Ch(' '), pad);
    out.Put(FromAscii<Ch>(prefix));
    out.Put(FromAscii<Ch>(digits));
  }
}

template <class Ch>
void EmitText(Out<Ch>& out, const Spec& sp, std::basic_string_view<Ch> text) {
  // Width counts Ch units, so in narrow output a multi-byte UTF-8 character takes more than one
  // column of the field.
  int pad = sp.width - static_cast<int>(text.size());
  if (!sp.left) out.Pad(Ch(' '), pad);
  out.Put(text);
  if (sp.left) out.Pad(Ch(' '), pad);
}

// hh and h arguments arrive promoted to int and are truncated here. l and I32 fall into the
// default as 32-bit.
uint64_t ReadUnsigned(Args& a, Len len) {
  switch (len) {
    case Len::hh: return static_cast<unsigned char>(va_arg(a.ap, unsigned int));
    case Len::h: return static_cast<unsigned short>(va_arg(a.ap, unsigned int));
    case Len::ll:
    case Len::I64: return va_arg(a.ap, unsigned long long);
    case Len::j: return va_arg(a.ap, uintmax_t);
    case Len::z:
    case Len::t: return va_arg(a.ap, size_t);
    default: return va_arg(a.ap, unsigned int);  // long is 32-bit in these conventions
  }
}

int64_t ReadSigned(Args& a, Len len) {
  switch (len) {
    case Len::hh: return static_cast<signed char>(va_arg(a.ap, int));
    case Len::h: return static_cast<short>(va_arg(a.ap, int));
    case Len::ll:
    case Len::I64: return va_arg(a.ap, long long);
    case Len::j: return va_arg(a.ap, intmax_t);
    case Len::z:
    case Len::t: return va_arg(a.ap, std::ptrdiff_t);
    default: return va_arg(a.ap, int);
  }
}

template <class Ch>
void FormatInteger(Out<Ch>& out, const Spec& sp, char conv, Args& a) {
  bool isSigned = conv == 'd' || conv == 'i';
  bool negative = false;
  uint64_t v;
  if (isSigned) {
    int64_t s = ReadSigned(a, sp.len);
    negative = s < 0;
    // Negating in unsigned arithmetic handles INT64_MIN, whose magnitude 9223372036854775808 does
    // not fit in int64_t.
    v = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
  } else {
    v = ReadUnsigned(a, sp.len);
  }
  int base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
  char buf[32];
  std::string digits;
  // Zero with precision 0 prints no digits: "%.0d" of 0 is empty apart from padding.
  if (!(v == 0 && sp.precision == 0)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    digits.assign(buf, r.ptr);
    if (conv == 'X')
      for (char& c : digits)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Precision is the minimum digit count: "%.5d" of 42 gives "00042".
  if (sp.precision > static_cast<int>(digits.size()))
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  std::string prefix;
  if (isSigned) {
    if (negative)
      prefix = "-";
    else if (sp.plus)
      prefix = "+";
    else if (sp.space)
      prefix = " ";
  }
  // The 0x prefix is only added for a nonzero value.
  if (sp.alt && v != 0) {
    if (conv == 'x') prefix = "0x";
    if (conv == 'X') prefix = "0X";
  }
  // The alternate octal form needs a leading zero, but not a second one when precision already
  // supplied it.
  if (sp.alt && conv == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
  // The 0 flag is dropped when a precision is given or the field is left-aligned: "%08.3d" of 5
  // gives "     005".
  Emit(out, sp, prefix, digits, sp.zero && sp.precision < 0 && !sp.left);
}

std::string FixedText(double v, int precision) {
  // DBL_MAX has 309 integer digits, so 330 extra characters hold any double's integer part, its
  // point and the decimals.
  std::string buf(static_cast<size_t>(precision) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

std::string ScientificText(double v, int precision, bool upper) {
  // The 40 extra cover the leading digit, the point and an exponent such as e+308.
  std::string buf(static_cast<size_t>(precision) + 40, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, precision);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  if (upper)
    for (char& c : buf)
      if (c == 'e') c = 'E';
  return buf;
}

// Trailing zeros after the point go, then a bare point, and the exponent is kept: "1.2300e+05"
// becomes "1.23e+05". Text without a point, such as "100", is unchanged.
void StripZeros(std::string& s) {
  size_t e = s.find_first_of("eE");
  std::string exp = e == std::string::npos ? "" : s.substr(e);
  std::string mant = e == std::string::npos ? s : s.substr(0, e);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  s = mant + exp;
}

template <class Ch>
void FormatFloat(Out<Ch>& out, const Spec& sp, char conv, Args& a) {
  // A long double argument is narrowed to double, so digits beyond double's precision are lost.
  double v = sp.len == Len::L ? static_cast<double>(va_arg(a.ap, long double)) : va_arg(a.ap, double);
  bool upper = conv == 'F' || conv == 'E' || conv == 'G' || conv == 'A';
  // signbit catches -0.0, so it prints "-0.000000".
  bool negative = std::signbit(v);
  double mag = std::fabs(v);
  std::string prefix = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body;
  if (std::isnan(v) || std::isinf(v)) {
    body = std::isnan(v) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    // NaN and infinity ignore the 0 flag and are padded with spaces.
    Emit(out, sp, prefix, body, false);
    return;
  }
  int precision = sp.precision < 0 ? 6 : sp.precision;
  switch (conv) {
    case 'f':
    case 'F':
      body = FixedText(mag, precision);
      if (sp.alt && precision == 0) body += '.';
      break;
    case 'e':
    case 'E':
      body = ScientificText(mag, precision, upper);
      if (sp.alt && precision == 0) body.insert(1, ".");
      break;
    case 'g':
    case 'G': {
      // With P digits and X the exponent after rounding to P digits, fixed notation with P-1-X
      // decimals is used when P > X >= -4. For 123456, X=5 gives "123456"; for 1234567, X=6 gives
      // "1.23457e+06"; for 0.0001, X=-4 gives "0.000100000", stripped to "0.0001".
      int p = precision == 0 ? 1 : precision;
      // Lowercase here so the find('e') below always finds the exponent.
      std::string sci = ScientificText(mag, p - 1, false);
      int x = std::atoi(sci.c_str() + sci.find('e') + 1);
      if (p > x && x >= -4)
        body = FixedText(mag, p - 1 - x);
      else
        body = ScientificText(mag, p - 1, upper);
      if (!sp.alt)
        StripZeros(body);
      else if (body.find('.') == std::string::npos) {
        size_t e = body.find_first_of("eE");
        body.insert(e == std::string::npos ? body.size() : e, ".");
      }
      break;
    }
    default: {  // a / A
      char buf[64];
      // to_chars writes no 0x, so the prefix is added after the sign: -3.0 with %a gives
      // "-0x1.8p+1".
      auto r = sp.precision < 0 ? std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::hex)
                                : std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::hex, sp.precision);
      body.assign(buf, r.ptr);
      if (upper)
        for (char& c : body) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
      prefix += upper ? "0X" : "0x";
      break;
    }
  }
  // Unlike integers, the 0 flag still applies when a precision is given, putting zeros after the
  // sign and 0x.
  Emit(out, sp, prefix, body, sp.zero && !sp.left);
}

// Truncates text to at most precision characters (code points), never splitting one.
std::string_view Truncate(std::string_view s, int precision) {
  // Counts lead bytes and skips their continuation bytes: "héllo" with precision 2 keeps "hé",
  // three bytes.
  if (precision < 0) return s;
  size_t i = 0;
  for (int n = 0; n < precision && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}
// Counts wchar_t units, one per character only where wchar_t holds a whole code point.
std::wstring_view Truncate(std::wstring_view s, int precision) {
  if (precision < 0 || static_cast<size_t>(precision) >= s.size()) return s;
  return s.substr(0, static_cast<size_t>(precision));
}

template <class Ch>
bool VFormatImpl(std::basic_string<Ch>& result, const Ch* f, va_list args) {
  // The result starts empty, and every failure path leaves it empty again, even after partial
  // output.
  result.clear();
  if (!f) return false;
  Args a;
  // Arguments are consumed from a copy, so the caller's va_list is not advanced.
  va_copy(a.ap, args);
  Out<Ch> out{result};
  // Decides what plain %c and %s mean: in a wide format they take wide arguments and %C and %S
  // narrow ones, the reverse in a narrow format.
  constexpr bool wideFormat = sizeof(Ch) == sizeof(wchar_t) && !std::is_same_v<Ch, char>;
  bool ok = true;
  while (*f) {
    if (*f != Ch('%')) {
      const Ch* start = f;
      while (*f && *f != Ch('%')) ++f;
      out.Put(std::basic_string_view<Ch>(start, static_cast<size_t>(f - start)));
      continue;
    }
    ++f;
    Spec sp;
    // Flags may come in any order and repeat.
    for (;; ++f) {
      if (*f == Ch('-')) sp.left = true;
      else if (*f == Ch('+')) sp.plus = true;
      else if (*f == Ch(' ')) sp.space = true;
      else if (*f == Ch('#')) sp.alt = true;
      else if (*f == Ch('0')) sp.zero = true;
      else break;
    }
    if (*f == Ch('*')) {
      int w = va_arg(a.ap, int);
      // A negative width from * means left-aligned with its magnitude; INT32_MIN becomes INT32_MAX
      // because negating it would overflow.
      if (w < 0) {
        sp.left = true;
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      sp.width = w;
      ++f;
    } else {
      while (*f >= Ch('0') && *f <= Ch('9')) {
        // Once a width passes 100000000, another digit fails the whole format instead of
        // overflowing int.
        if (sp.width > 100000000) { ok = false; break; }
        sp.width = sp.width * 10 + (*f++ - Ch('0'));
      }
    }
    if (!ok) break;
    if (*f == Ch('.')) {
      ++f;
      // A bare "." means precision 0: "%.f" of 3.7 gives "4".
      sp.precision = 0;
      if (*f == Ch('*')) {
        int p = va_arg(a.ap, int);
        // A negative precision from * counts as none given.
        sp.precision = p < 0 ? -1 : p;
        ++f;
      } else {
        while (*f >= Ch('0') && *f <= Ch('9')) {
          if (sp.precision > 100000000) { ok = false; break; }
          sp.precision = sp.precision * 10 + (*f++ - Ch('0'));
        }
      }
    }
    if (!ok) break;
    bool narrowArg = false, wideArg = false;  // h / l (or w) on c and s
    switch (*f) {
      case Ch('h'):
        ++f;
        if (*f == Ch('h')) { sp.len = Len::hh; ++f; } else { sp.len = Len::h; }
        narrowArg = true;
        break;
      case Ch('l'):
        ++f;
        if (*f == Ch('l')) { sp.len = Len::ll; ++f; } else { sp.len = Len::l; }
        wideArg = true;
        break;
      // w is accepted as a synonym for l.
      case Ch('w'): ++f; sp.len = Len::l; wideArg = true; break;
      case Ch('L'): ++f; sp.len = Len::L; break;
      case Ch('j'): ++f; sp.len = Len::j; break;
      case Ch('z'): ++f; sp.len = Len::z; break;
      case Ch('t'): ++f; sp.len = Len::t; break;
      case Ch('I'):
        ++f;
        if (f[0] == Ch('6') && f[1] == Ch('4')) { sp.len = Len::I64; f += 2; }
        else if (f[0] == Ch('3') && f[1] == Ch('2')) { sp.len = Len::I32; f += 2; }
        else { sp.len = Len::z; }
        break;
      default: break;
    }
    Ch conv = *f;
    // A format that ends after % or after a length modifier fails.
    if (!conv) { ok = false; break; }
    ++f;
    switch (conv) {
      case Ch('%'):
        if (sp.len != Len::None) { ok = false; break; }
        out.Put(std::basic_string_view<Ch>(f - 1, 1));
        break;
      case Ch('d'): case Ch('i'): case Ch('u'): case Ch('x'): case Ch('X'): case Ch('o'):
        if (sp.len == Len::L) { ok = false; break; }
        FormatInteger(out, sp, static_cast<char>(conv), a);
        break;
      case Ch('f'): case Ch('F'): case Ch('e'): case Ch('E'): case Ch('g'): case Ch('G'): case Ch('a'): case Ch('A'):
        // Floating conversions accept only no modifier, l or L.
        if (sp.len != Len::None && sp.len != Len::L && sp.len != Len::l) { ok = false; break; }
        FormatFloat(out, sp, static_cast<char>(conv), a);
        break;
      case Ch('p'): {
        if (sp.len != Len::None) { ok = false; break; }
        // Prints uppercase hex zero-filled to two digits per pointer byte, 0x1a2b giving
        // "0000000000001A2B" on 64-bit; only width and the - flag affect it.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(a.ap, void*));
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v), 16);
        std::string digits(buf, r.ptr);
        for (char& c : digits)
          if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        digits.insert(0, sizeof(void*) * 2 - digits.size(), '0');
        Spec ps = sp;
        Emit(out, ps, "", digits, false);
        break;
      }
      case Ch('c'): case Ch('C'): {
        if (sp.len != Len::None && !narrowArg && !wideArg) { ok = false; break; }
        if (sp.len == Len::hh || sp.len == Len::ll) { ok = false; break; }
        // Which width the argument has: the format's own unless h/l or the capital swaps it.
        bool wideChar = wideArg ? true : narrowArg ? false : (conv == Ch('c')) == wideFormat;
        // Both character widths arrive promoted to int.
        int c = va_arg(a.ap, int);
        std::basic_string<Ch> text;
        if (wideChar) {
          wchar_t w = static_cast<wchar_t>(c);
          text = Convert(static_cast<std::basic_string<Ch>*>(nullptr), std::wstring_view(&w, 1));
        } else {
          char n = static_cast<char>(c);
          if constexpr (wideFormat) {
            // A single byte of narrow text: ASCII stays, other bytes have no meaning alone.
            text.push_back(static_cast<unsigned char>(n) < 0x80 ? Ch(n) : Ch(0xFFFD));
          } else {
            text.push_back(n);
          }
        }
        EmitText<Ch>(out, sp, text);
        break;
      }
      case Ch('s'): case Ch('S'): {
        if (sp.len != Len::None && !narrowArg && !wideArg) { ok = false; break; }
        if (sp.len == Len::hh || sp.len == Len::ll) { ok = false; break; }
        bool wideStr = wideArg ? true : narrowArg ? false : (conv == Ch('s')) == wideFormat;
        std::basic_string<Ch> text;
        if (wideStr) {
          const wchar_t* p = va_arg(a.ap, const wchar_t*);
          // A null pointer prints "(null)".
          std::wstring_view v = p ? std::wstring_view(p) : std::wstring_view(L"(null)");
          // Precision truncates before conversion, counting characters of the argument's own
          // encoding.
          text = Convert(static_cast<std::basic_string<Ch>*>(nullptr), Truncate(v, sp.precision));
        } else {
          const char* p = va_arg(a.ap, const char*);
          std::string_view v = p ? std::string_view(p) : std::string_view("(null)");
          text = Convert(static_cast<std::basic_string<Ch>*>(nullptr), Truncate(v, sp.precision));
        }
        EmitText<Ch>(out, sp, text);
        break;
      }
      default:  // %n is refused like any unknown conversion
        ok = false;
        break;
    }
    if (!ok) break;
  }
  va_end(a.ap);
  if (!ok) result.clear();
  return ok;
}

}  // namespace

// Returns false for a rejected format; out is then empty.
bool VFormat(std::wstring& out, const wchar_t* format, va_list args) { return VFormatImpl(out, format, args); }
bool VFormat(std::string& out, const char* format, va_list args) { return VFormatImpl(out, format, args); }

// An empty result cannot tell a rejected format from empty output; VFormat's return value can.
std::wstring Format(const wchar_t* format, ...) {
  std::wstring out;
  va_list args;
  va_start(args, format);
  if (!VFormat(out, format, args)) out.clear();
  va_end(args);
  return out;
}

std::string Format(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  if (!VFormat(out, format, args)) out.clear();
  va_end(args);
  return out;
}

// Cuts at maxBytes before escaping, so the escaped text may be longer than maxBytes, and appends
// "..." when cut.
std::string EscapeLogText(std::string_view text, size_t maxBytes) {
  bool cut = text.size() > maxBytes;
  if (cut) text = text.substr(0, maxBytes);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(text[i]);
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR end a line for some readers, as CR and LF do.
    if (u == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
      continue;
    }
    if (u == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Printable ASCII and bytes from 0x80 up pass unchanged; controls, DEL and backslash get an
    // escape.
    if (u >= 0x20 && u != 0x7F && u != '\\') {
      out.push_back(static_cast<char>(u));
      continue;
    }
    out.push_back('\\');
    switch (u) {
      case '\\': out.push_back('\\'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      // Any other control byte, or DEL, becomes a backslash-x escape built with HexDigit.
      default:
        out.push_back('x');
        out.push_back(HexDigit(u >> 4));
        out.push_back(HexDigit(u));
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace platform
