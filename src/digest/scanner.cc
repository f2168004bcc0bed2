// The digest scanner: one pass over the query that writes the digest into an
// output buffer as large as the part of the query it may read.
//
// Reading. The scan proper covers the first L bytes (`Call::end`); a token,
// literal or comment begun before L may be finished from the bytes up to
// L + kTokenSlack (`Call::in`, already cut to that size). Nothing past those
// is ever looked at, and every byte is read through At(), which answers -1
// outside the input.
//
// Writing. The digest of a statement is never longer than what was read of
// it, so the output buffer is sized to the readable input once, and Put()
// drops anything that would not fit. A subquery is digested by a nested
// Frame writing at the end of its parent's digest (so its digest is copied in
// by being there); nesting is bounded by kMaxSubqueryDepth.
//
// Two readings that this code pins down:
//   - "/*" is a comment only when at least one byte of its body lies within
//     the first L bytes ("/*" ending exactly at L ends the scan); its body then
//     runs to its "*/" or to the end of the readable input.
//   - The INSERT column-strip expression is matched against the digest so far
//     followed by the unread text up to L, never the bytes after L and never
//     the input already digested.
#include "digest/scanner.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest/tags.h"
#include "digest/text.h"

namespace hx::digest {
namespace {

// Positions into a frame's digest: unset, or given up for this statement.
constexpr int64_t kUnset = -1;
constexpr int64_t kGivenUp = 0;

// Which replacements a call may make (fixed at its start; statements can
// only turn them off).
struct Switches {
  bool select = false;
  bool select_expr = false;
  bool update = false;
  bool update_expr = false;
  bool insert = false;
  bool insert_expr = false;
  bool conditions = false;
  bool tables = false;
};

enum class Kw : uint8_t {
  kNone,
  kSelect,
  kExplain,
  kFrom,
  kJoin,
  kUpdate,
  kSet,
  kWhere,
  kInsert,
  kReplace,
  // End the table list and the condition.
  kLimit,
  kGroup,
  kOrder,
  kHaving,
  // End the condition only.
  kConditionEnd,
};

Kw Classify(std::string_view w) {
  switch (w.size()) {
    case 3:
      if (w == "set") return Kw::kSet;
      if (w == "for") return Kw::kConditionEnd;
      break;
    case 4:
      if (w == "from") return Kw::kFrom;
      if (w == "join") return Kw::kJoin;
      if (w == "lock" || w == "into") return Kw::kConditionEnd;
      break;
    case 5:
      if (w == "where") return Kw::kWhere;
      if (w == "limit") return Kw::kLimit;
      if (w == "group") return Kw::kGroup;
      if (w == "order") return Kw::kOrder;
      if (w == "union" || w == "fetch") return Kw::kConditionEnd;
      break;
    case 6:
      if (w == "select") return Kw::kSelect;
      if (w == "update") return Kw::kUpdate;
      if (w == "insert") return Kw::kInsert;
      if (w == "having") return Kw::kHaving;
      if (w == "except" || w == "window" || w == "offset") return Kw::kConditionEnd;
      break;
    case 7:
      if (w == "explain") return Kw::kExplain;
      if (w == "replace") return Kw::kReplace;
      break;
    case 9:
      if (w == "intersect" || w == "procedure") return Kw::kConditionEnd;
      break;
  }
  return Kw::kNone;
}

bool EndsTables(Kw k) {
  return k == Kw::kWhere || k == Kw::kLimit || k == Kw::kGroup || k == Kw::kOrder ||
         k == Kw::kHaving;
}
bool EndsCondition(Kw k) {
  return k == Kw::kLimit || k == Kw::kGroup || k == Kw::kOrder || k == Kw::kHaving ||
         k == Kw::kConditionEnd;
}

bool EqualFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(static_cast<uint8_t>(a[i])) != lower[i]) return false;
  return true;
}

constexpr std::string_view kColumnsMid = " <columns> ";
constexpr std::string_view kColumnsEnd = " <columns>";
constexpr std::string_view kConditionsMid = " <conditions> ";
constexpr std::string_view kConditionsEnd = " <conditions>";

// State shared by all frames of one call.
struct Call {
  std::string_view in;  // the readable input (cut to L + kTokenSlack)
  size_t end = 0;       // L: where the scan proper stops
  std::string out;      // sized in.size(); frames write into it
  const ScanSettings* settings = nullptr;
  bool mysql = false, pgsql = false, cstar = false, ansi = false;
  bool collect = false, name_numbers = false, value_numbers = false, multi = false;
  Switches switches;
  std::vector<Tag> tags;
  std::string comments;
  bool cut_after_statement = false;
};

// One call of the digest over a statement text: the top-level text, a
// subquery (ending at its closing parenthesis) or the rest of a
// multi-statement text. Its digest lives at out[base_, base_ + w_).
class Frame {
 public:
  Frame(Call& c, size_t base, size_t r, int level, bool subquery, bool multi)
      : c_(c),
        base_(base),
        r_(r),
        level_(level),
        subquery_(subquery),
        multi_(multi),
        sw_(c.switches) {}

  void Run();

  size_t read_pos() const { return r_; }
  size_t size() const { return w_; }
  bool closed_at_paren() const { return closed_at_paren_; }
  bool ended_at_once() const { return ended_at_once_; }

 private:
  // ---- Input and output access. All bounds are checked here.
  int At(size_t i) const { return i < c_.in.size() ? static_cast<uint8_t>(c_.in[i]) : -1; }
  bool SpaceAt(size_t i) const {
    return i < c_.in.size() && IsSpace(static_cast<uint8_t>(c_.in[i]));
  }
  bool DigitAt(size_t i) const {
    return i < c_.in.size() && IsDigit(static_cast<uint8_t>(c_.in[i]));
  }
  bool HexAt(size_t i) const { return i < c_.in.size() && IsHex(static_cast<uint8_t>(c_.in[i])); }
  bool WordByteAt(size_t i) const {
    return i < c_.in.size() && IsWordByte(static_cast<uint8_t>(c_.in[i]));
  }
  char* o() { return c_.out.data() + base_; }
  const char* o() const { return c_.out.data() + base_; }
  void Put(int ch) {
    if (base_ + w_ < c_.out.size()) o()[w_++] = static_cast<char>(ch);
  }
  void PutText(std::string_view s) {
    for (char ch : s) Put(static_cast<uint8_t>(ch));
  }
  int Last() const { return w_ > 0 ? static_cast<uint8_t>(o()[w_ - 1]) : -1; }
  bool EndsWith(std::string_view s) const {
    return w_ >= s.size() && std::memcmp(o() + w_ - s.size(), s.data(), s.size()) == 0;
  }
  std::string_view Digest() const { return {o(), w_}; }
  // Bytes the digest may still grow by once the scan ends here.
  size_t RoomToEnd() const { return c_.out.size() - std::min(c_.out.size(), base_ + w_); }
  // Bytes from digest position `pos` up to the read position `rpos`.
  int64_t RoomFrom(int64_t pos, size_t rpos) const {
    return static_cast<int64_t>(rpos) - static_cast<int64_t>(base_) - pos;
  }

  // ---- Tokens.
  void SkipSpace() {
    while (SpaceAt(r_)) ++r_;
  }
  void SkipLine();
  size_t SkipString(size_t p, int quote, int alt) const;
  bool CollectComment();
  bool VersionComment() const;
  bool CharsetLiteral();
  bool DollarLiteral();
  bool Uuid() const;
  bool Number();
  void HexRun(size_t& i);
  void Word();
  void QuotedIdentifier(int quote);
  void Other(int ch);
  void OpenParen();
  void CloseParen();
  void Operator(int ch);
  void Dot();
  void Array();
  void InList();
  void ValuesList();
  void Subquery(size_t in_pos);
  void MultiStatement();
  void GroupClosed();

  // ---- Stripping.
  void AfterWord(Kw k, size_t word_start);
  bool SelectMatches() const { return Matches(c_.settings->select_re, Digest()); }
  bool UpdateMatches() const { return Matches(c_.settings->update_re, Digest()); }
  bool InsertMatches() const;
  bool InsertStrips() const { return sw_.insert || (sw_.insert_expr && InsertMatches()); }
  static bool Matches(const re2::RE2* re, std::string_view s) {
    return re != nullptr && RE2::PartialMatch(s, *re);
  }
  void RecordTable(std::string_view name) { tables_.emplace_back(name); }
  std::string TablesText() const;
  void Tables(size_t rpos);
  void Replacement(size_t rpos);
  void ReplaceRegion(int64_t a, int64_t b, std::string_view text);
  void DropPositionsPastEnd();
  void ResetStatement();
  bool Valid(int64_t pos) const { return pos > 0 && pos <= static_cast<int64_t>(w_); }

  void Finish();

  Call& c_;
  const size_t base_;
  size_t w_ = 0;
  size_t r_;
  const int level_;
  const bool subquery_;
  const bool multi_;
  Switches sw_;

  int depth_ = 0;
  bool done_ = false;
  bool closed_at_paren_ = false;
  bool ended_at_once_ = false;
  bool in_version_ = false;

  // Repeated groups: digest positions after each "(" and after each ")".
  std::vector<int64_t> group_starts_;
  std::vector<int64_t> group_ends_;

  // Statement bookkeeping for the replacements.
  bool first_word_ = true;
  bool statement_select_ = false;
  int64_t select_start_ = kUnset;
  int64_t select_end_ = kUnset;
  int select_depth_ = 0;
  int64_t update_start_ = kUnset;
  int64_t update_end_ = kUnset;
  int set_depth_ = -1;
  int64_t insert_start_ = kUnset;
  bool insert_paren_seen_ = false;
  int64_t* columns_ = nullptr;  // select_start_ or update_start_
  int64_t where_start_ = kUnset;
  int64_t where_end_ = kUnset;
  int64_t tables_start_ = kUnset;
  int64_t tables_end_ = kUnset;
  bool expect_table_ = false;
  std::vector<std::string> tables_;
};

void Frame::Run() {
  if (!subquery_) SkipSpace();
  const size_t n = c_.in.size();
  while (r_ < c_.end && !done_) {
    const int ch = At(r_);
    const int next = At(r_ + 1);
    if (SpaceAt(r_)) {
      SkipSpace();
      if (w_ > 0 && Last() != ' ') Put(' ');
      continue;
    }
    if (ch == '/' && next == '*' && r_ + 1 < c_.end) {
      if (r_ + 2 == c_.end) break;
      if (c_.mysql && VersionComment()) {
        // Only the opening is taken: the body is statement text.
        PutText("/*!");
        r_ += 3;
        in_version_ = true;
        continue;
      }
      if (CollectComment() && Last() != ' ') Put(' ');
      continue;
    }
    if (ch == '*' && next == '/' && r_ + 1 < c_.end) {
      PutText("*/");
      r_ += 2;
      in_version_ = false;
      continue;
    }
    if (ch == '-' && next == '-') {
      if (SpaceAt(r_ + 2)) {
        SkipLine();
        continue;
      }
      if (r_ + 2 >= c_.end) {
        r_ = n;
        continue;
      }
    }
    if ((ch == '/' && next == '/' && c_.cstar) || (ch == '#' && c_.mysql)) {
      SkipLine();
      continue;
    }
    if ((ch == 'x' || ch == 'X' || ch == 'b' || ch == 'B') && next == '\'') {
      r_ = SkipString(r_ + 1, '\'', -1);
      Put('?');
      continue;
    }
    if ((ch == 'e' || ch == 'E') && next == '\'' && c_.pgsql) {
      r_ = SkipString(r_ + 1, '\'', -1);
      Put('?');
      continue;
    }
    if (ch == '\'') {
      r_ = SkipString(r_, '\'', c_.mysql && !c_.ansi ? '"' : -1);
      Put('?');
      continue;
    }
    if (ch == '"' && c_.mysql && !c_.ansi) {
      r_ = SkipString(r_, '"', '\'');
      Put('?');
      continue;
    }
    if ((ch == 'n' || ch == 'N') && next == '\'' && c_.mysql) {
      r_ = SkipString(r_ + 1, '\'', c_.ansi ? -1 : '"');
      Put('?');
      continue;
    }
    if (ch == '_' && c_.mysql && CharsetLiteral()) continue;
    if (ch == '$' && c_.pgsql && !DigitAt(r_ + 1) && DollarLiteral()) continue;
    if ((ch == '`' && c_.mysql) || (ch == '"' && c_.ansi)) {
      QuotedIdentifier(ch);
      continue;
    }
    if (c_.cstar && Uuid()) {
      Put('?');
      r_ += 36;
      continue;
    }
    if ((IsDigit(static_cast<uint8_t>(ch)) || ch == '+' || ch == '-' || ch == '.') && Number())
      continue;
    if (IsAlpha(static_cast<uint8_t>(ch)) || IsDigit(static_cast<uint8_t>(ch))) {
      Word();
      continue;
    }
    if (ch == '.') {
      Dot();
      continue;
    }
    if (ch == ';') {
      if (multi_ && !subquery_) {
        MultiStatement();
        break;
      }
      // A statement ends: its replacements are made before the ";".
      Replacement(r_);
      ResetStatement();
    }
    Other(ch);
  }
  Finish();
}

void Frame::SkipLine() {
  const size_t lf = c_.in.find('\n', r_);
  r_ = lf == std::string_view::npos ? c_.in.size() : lf + 1;
  SkipSpace();
}

// The end of the string literal whose opening quote is at `p`: a quote after
// an odd number of backslashes is escaped, and with PostgreSQL a doubled
// quote too; an adjacent literal after white space (with the same quote or
// `alt`, which then becomes the quote) continues it. Unclosed: the input end.
size_t Frame::SkipString(size_t p, int quote, int alt) const {
  const size_t n = c_.in.size();
  for (;;) {
    size_t i = p + 1;
    for (;;) {
      if (i >= n) return n;
      const int b = At(i);
      if (b == '\\') {
        i += 2;
        continue;
      }
      if (b == quote) {
        if (c_.pgsql && At(i + 1) == quote) {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    size_t k = i + 1;
    while (SpaceAt(k)) ++k;
    const int b = At(k);
    if (b >= 0 && (b == quote || b == alt)) {
      if (b == alt) std::swap(quote, alt);
      p = k;
      continue;
    }
    return i + 1;
  }
}

// At "/*": takes the comment and the white space after it, collects its
// body and reads its tags. Returns whether white space followed.
bool Frame::CollectComment() {
  const size_t n = c_.in.size();
  const size_t body = r_ + 2;
  const size_t close = c_.in.find("*/", body);
  const bool closed = close != std::string_view::npos;
  const size_t body_end = closed ? close : n;
  const bool has_body = closed ? body_end > body : (c_.collect && body < n);
  if (has_body) {
    const std::string_view text = c_.in.substr(body, body_end - body);
    if (c_.collect) {
      if (c_.comments.empty()) c_.comments = "/* ";
      c_.comments += text;
      if (c_.comments.back() != ' ') c_.comments += ' ';
    }
    if (text.size() >= 3)
      ReadTags(text, closed, c_.settings->name_delim, c_.settings->tag_delim, c_.name_numbers,
               c_.value_numbers, c_.tags);
  }
  r_ = closed ? close + 2 : n;
  const size_t before = r_;
  SkipSpace();
  return r_ > before;
}

// "/*!" and a five-digit version from 10000 to 89999 and white space.
bool Frame::VersionComment() const {
  if (c_.in.size() - r_ <= 9 || At(r_ + 2) != '!') return false;
  int version = 0;
  for (size_t i = r_ + 3; i < r_ + 8; ++i) {
    if (!DigitAt(i)) return false;
    version = version * 10 + (At(i) - '0');
  }
  return version >= 10000 && version <= 89999 && SpaceAt(r_ + 8);
}

// "_utf8'x'": a character-set name, optional white space and a literal.
bool Frame::CharsetLiteral() {
  size_t k = r_ + 1;
  while (k < c_.in.size() && (IsAlpha(static_cast<uint8_t>(c_.in[k])) || DigitAt(k))) ++k;
  if (k == r_ + 1) return false;
  while (SpaceAt(k)) ++k;
  const int q = At(k);
  if (q == '\'') {
    r_ = SkipString(k, '\'', c_.ansi ? -1 : '"');
  } else if (q == '"' && !c_.ansi) {
    r_ = SkipString(k, '"', '\'');
  } else {
    return false;
  }
  Put('?');
  return true;
}

// "$tag$ ... $tag$". The tag is an identifier (possibly empty), as PostgreSQL
// has it; a "$" that opens no such tag is an ordinary byte.
bool Frame::DollarLiteral() {
  size_t t = r_ + 1;
  while (WordByteAt(t)) ++t;
  if (At(t) != '$') return false;
  const std::string_view tag = c_.in.substr(r_, t + 1 - r_);
  const size_t close = c_.in.find(tag, t + 1);
  r_ = close == std::string_view::npos ? c_.in.size() : close + tag.size();
  Put('?');
  return true;
}

// 8-4-4-4-12 hexadecimal digits, not followed by a word byte.
bool Frame::Uuid() const {
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? At(r_ + i) != '-' : !HexAt(r_ + i)) return false;
  }
  return !WordByteAt(r_ + 36);
}

bool Frame::Number() {
  size_t i = r_;
  int sign = 0;
  if (At(i) == '+' || At(i) == '-') sign = At(i++);
  const int x = At(i + 1);
  if (At(i) == '0' && (x == 'x' || x == 'X' || x == 'b' || x == 'B') && HexAt(i + 2)) {
    i += 2;
    while (HexAt(i)) ++i;
  } else {
    if (At(i) == '.' && sign == 0 && w_ > 0 &&
        (Last() == '?' || IsWordByte(static_cast<uint8_t>(Last()))))
      return false;
    size_t digits = 0;
    for (; DigitAt(i); ++i) ++digits;
    if (At(i) == '.')
      for (++i; DigitAt(i); ++i) ++digits;
    if (digits == 0) return false;
    if (At(i) == 'e' || At(i) == 'E') {
      size_t j = i + 1;
      if (At(j) == '+' || At(j) == '-') ++j;
      if (DigitAt(j)) {
        while (DigitAt(j)) ++j;
        i = j;
      }
    }
  }
  if (WordByteAt(i)) return false;
  if (sign != 0 && w_ > 0) {
    // The sign is an operator only after an operand.
    const int last = Last();
    if (last == '?' || last == '_' || IsLowerAlpha(static_cast<uint8_t>(last)) ||
        (last == ' ' && w_ >= 2 && o()[w_ - 2] == '?'))
      Put(sign);
  }
  Put('?');
  r_ = i;
  return true;
}

// At a digit: the run of hexadecimal digits and letters from `i`, together
// with the hexadecimal letters, digits and "?" that end the digest, becomes
// one "?"; but a single emitted byte before a single-byte run stays (unless
// it is "?"), so "table1" gives "table?" while "table12" gives "tabl?".
void Frame::HexRun(size_t& i) {
  size_t e = i;
  while (HexAt(e)) ++e;
  const size_t run = e - i;
  i = e;
  size_t k = w_;
  while (k > 0) {
    const uint8_t b = static_cast<uint8_t>(o()[k - 1]);
    if (!(IsDigit(b) || IsLowerHexLetter(b) || b == '?')) break;
    --k;
  }
  if (w_ - k == 1 && run == 1 && o()[k] != '?') {
    Put('?');
    return;
  }
  w_ = k;
  Put('?');
}

void Frame::Word() {
  const size_t n = c_.in.size();
  size_t word_start = w_;
  const size_t in_start = r_;
  while (r_ < n) {
    const uint8_t b = static_cast<uint8_t>(c_.in[r_]);
    if (IsAlpha(b) || b == '_') {
      Put(Lower(b));
      ++r_;
    } else if (IsDigit(b)) {
      HexRun(r_);
      // The "?" may stand for hexadecimal bytes emitted before the word.
      if (w_ > 0) word_start = std::min(word_start, w_ - 1);
    } else {
      break;
    }
  }
  const Kw k = Classify(std::string_view(o() + word_start, w_ - word_start));

  if (EndsWith("=null") || EndsWith("= null") || (c_.cstar && EndsWith("null"))) {
    w_ -= 4;
    Put('?');
  } else if (w_ > 5 && EndsWith("true")) {
    w_ -= 4;
    Put('?');
  } else if (w_ > 6 && EndsWith("false")) {
    w_ -= 5;
    Put('?');
  }
  word_start = std::min(word_start, w_);

  if (c_.pgsql && k == Kw::kNone &&
      std::string_view(o() + word_start, w_ - word_start) == "start_replication") {
    size_t t = r_;
    while (SpaceAt(t)) ++t;
    size_t e = t;
    while (e < n && !SpaceAt(e)) ++e;
    if (e > t && !EqualFold(c_.in.substr(t, e - t), "slot")) {
      r_ = e;
      PutText(" ?");
    }
  }

  if (base_ + w_ > c_.end) {
    // Past L: the word that crosses it is taken back, with the byte before.
    size_t j = w_;
    while (j > 0) {
      const uint8_t b = static_cast<uint8_t>(o()[j - 1]);
      if (!(b == '?' || b == '_' || IsLowerAlpha(b))) break;
      --j;
    }
    w_ = j > 0 ? j - 1 : 0;
    return;
  }

  if (k == Kw::kSelect && word_start > 0 && o()[word_start - 1] == '(' &&
      level_ < kMaxSubqueryDepth) {
    w_ = word_start;
    Subquery(in_start);
    return;
  }
  if (!in_version_) AfterWord(k, word_start);
}

void Frame::QuotedIdentifier(int quote) {
  const size_t start = w_;
  Put(quote);
  size_t i = r_ + 1;
  const size_t n = c_.in.size();
  while (i < n) {
    const uint8_t b = static_cast<uint8_t>(c_.in[i]);
    if (b == quote) {
      if (At(i + 1) != quote) break;
      Put(quote);
      Put(quote);
      i += 2;
    } else if (IsDigit(b)) {
      HexRun(i);
    } else {
      Put(Lower(b));
      ++i;
    }
  }
  if (i < n) {
    Put(quote);
    ++i;
  }
  r_ = i;
  if (!in_version_ && expect_table_ && start < w_) {
    RecordTable(std::string_view(o() + start, w_ - start));
    expect_table_ = false;
  }
}

void Frame::Other(int ch) {
  Put(ch);
  ++r_;
  switch (ch) {
    case '(':
      OpenParen();
      break;
    case ')':
      CloseParen();
      break;
    case '<':
    case '=':
    case '>':
      Operator(ch);
      break;
    case '!':
    case ':':
      if (At(r_) == '=') Operator(ch);
      break;
    case '[':
      if (c_.pgsql && (EndsWith("array[") || EndsWith("array ["))) Array();
      break;
    default:
      break;
  }
}

void Frame::OpenParen() {
  ++depth_;
  group_starts_.push_back(static_cast<int64_t>(w_));
  if ((sw_.insert || sw_.insert_expr) && insert_start_ > 0 && !insert_paren_seen_) {
    insert_paren_seen_ = true;
    if (InsertStrips()) {
      if (RoomToEnd() >= 4) PutText("...)");
      done_ = true;
      ended_at_once_ = true;
      return;
    }
    sw_.insert = sw_.insert_expr = false;
  }
  const size_t w = w_;
  const bool in_list =
      (EndsWith("in(") && (w == 3 || !IsWordByte(static_cast<uint8_t>(o()[w - 4])))) ||
      (EndsWith("in (") && (w == 4 || !IsWordByte(static_cast<uint8_t>(o()[w - 5]))));
  if (in_list) {
    InList();
    return;
  }
  for (std::string_view s : {"value(", "values(", "value (", "values (", "field(", "field ("}) {
    if (EndsWith(s)) {
      ValuesList();
      return;
    }
  }
  SkipSpace();
}

void Frame::CloseParen() {
  if (w_ >= 2 && o()[w_ - 2] == ' ') {
    o()[w_ - 2] = ')';
    --w_;
  }
  if (subquery_ && depth_ == 0) {
    // The parenthesis that closes this subquery belongs to the parent.
    --w_;
    closed_at_paren_ = true;
    done_ = true;
    return;
  }
  if (depth_ > 0) --depth_;
  GroupClosed();
}

// "<", "=", ">", "!=", ":=": no white space around them.
void Frame::Operator(int ch) {
  if (w_ >= 2 && o()[w_ - 2] == ' ') {
    o()[w_ - 2] = static_cast<char>(ch);
    --w_;
  }
  SkipSpace();
}

void Frame::Dot() {
  if (Last() == ' ') {
    o()[w_ - 1] = '.';
  } else {
    Put('.');
  }
  ++r_;
  SkipSpace();
}

// After "array[": everything up to the matching "]" becomes "?".
void Frame::Array() {
  int depth = 1;
  bool any = false;
  while (r_ < c_.end) {
    const int b = At(r_);
    if (b == '\'') {
      r_ = SkipString(r_, '\'', -1);
      any = true;
      continue;
    }
    ++r_;
    if (b == '[') {
      ++depth;
    } else if (b == ']') {
      if (--depth == 0) break;
    } else if (!IsSpace(static_cast<uint8_t>(b))) {
      any = true;
    }
  }
  if (any) Put('?');
  Put(']');
}

// After "in (": values shrink to one "?".
void Frame::InList() {
  bool value = false;
  size_t space_start = r_;
  for (;;) {
    space_start = r_;
    SkipSpace();
    if (r_ >= c_.end) break;
    const int b = At(r_);
    if (b == '/' && At(r_ + 1) == '*') {
      if (r_ + 2 >= c_.end) break;
      CollectComment();
      continue;
    }
    if (IsAlpha(static_cast<uint8_t>(b)) && r_ + 6 <= c_.in.size() &&
        EqualFold(c_.in.substr(r_, 6), "select") && !WordByteAt(r_ + 6) &&
        level_ < kMaxSubqueryDepth) {
      if (value) Put('?');
      Subquery(r_);
      return;
    }
    if ((b == 'n' || b == 'N') && r_ + 4 <= c_.in.size() &&
        EqualFold(c_.in.substr(r_, 4), "null") && !WordByteAt(r_ + 4)) {
      value = true;
      r_ += 4;
      continue;
    }
    if (b == '\'' || (b == '"' && !c_.ansi)) {
      r_ = SkipString(r_, b, -1);
      value = true;
      continue;
    }
    if (b == '?' || b == ',') {
      value = true;
      ++r_;
      continue;
    }
    if (IsDigit(static_cast<uint8_t>(b)) || b == '+' || b == '-' || b == '.') {
      const size_t w = w_;
      if (Number()) {
        w_ = w;  // counted, not emitted
        value = true;
        continue;
      }
    }
    if (WordByteAt(r_)) {
      // Other words are kept as they are written.
      while (WordByteAt(r_)) Put(At(r_++));
      continue;
    }
    break;
  }
  if (value) Put('?');
  if (r_ < c_.end && At(r_) == ')') {
    Put(')');
    ++r_;
    if (depth_ > 0) --depth_;
    GroupClosed();
    return;
  }
  // Ended by another byte: the scan goes on there, white space included.
  if (r_ < c_.end) r_ = space_start;
}

// After "values (": the tuples shrink to "(?)", and a "," that follows them
// is kept.
void Frame::ValuesList() {
  int depth = 1;
  bool held = false;
  bool comma = false;
  size_t space_start = std::string_view::npos;
  while (r_ < c_.end) {
    const int b = At(r_);
    const bool comment = b == '/' && At(r_ + 1) == '*' && r_ + 2 < c_.end;
    if (depth > 0) {
      if (b == '\'' || (b == '"' && (c_.mysql || c_.ansi)) || (b == '`' && c_.mysql)) {
        r_ = SkipString(r_, b, -1);
        held = true;
      } else if (comment) {
        CollectComment();
      } else {
        if (!IsSpace(static_cast<uint8_t>(b))) held = true;
        if (b == '(') ++depth;
        if (b == ')') --depth;
        ++r_;
      }
      continue;
    }
    if (IsSpace(static_cast<uint8_t>(b))) {
      if (space_start == std::string_view::npos) space_start = r_;
      ++r_;
      continue;
    }
    if (comment) {
      CollectComment();
      space_start = std::string_view::npos;
      continue;
    }
    const bool ends = IsWordByte(static_cast<uint8_t>(b)) || b == '#' || b == '*' || b == '+' ||
                      b == '-' || b == '<' || b == '=' || b == '>' || b == '`' || b == '%' ||
                      b == ';' || (b == '"' && c_.ansi) || (b == '!' && At(r_ + 1) == '=');
    if (ends) {
      if (space_start != std::string_view::npos) r_ = space_start;
      break;
    }
    if (b == ',') comma = true;
    if (b == '(') {
      depth = 1;
      comma = false;  // a "," between tuples, not after the last
    }
    space_start = std::string_view::npos;
    ++r_;
  }
  if (held) Put('?');
  Put(')');
  if (depth_ > 0) --depth_;
  GroupClosed();
  if (comma) Put(',');
}

// At "select" after "(" (its "(" already emitted and the word not): the
// subquery is digested by a nested frame writing where this digest ends.
void Frame::Subquery(size_t in_pos) {
  if (expect_table_) {
    RecordTable("...");
    expect_table_ = false;
  }
  Frame sub(c_, base_ + w_, in_pos, level_ + 1, /*subquery=*/true, /*multi=*/false);
  sub.Run();
  r_ = std::max(r_, sub.read_pos());
  size_t len = sub.size();
  const size_t at = base_ + w_;
  const bool fits = at + len <= c_.end;
  if (!fits) {
    // Only up to its last space before L.
    size_t k = c_.end > at ? std::min(len, c_.end - at) : 0;
    while (k > 0 && c_.out[at + k - 1] != ' ') --k;
    len = k > 0 ? k - 1 : 0;
  }
  w_ += len;
  if (sub.closed_at_paren() && fits) {
    Put(')');
    if (depth_ > 0) --depth_;
    GroupClosed();
  }
}

// At ";" of a multi-statement text: the rest is digested for its comments
// and tags only, and the digest ends with ";..." (and counts as cut) when the
// rest has a digest of its own.
void Frame::MultiStatement() {
  Replacement(r_);
  ResetStatement();
  Frame rest(c_, base_ + w_, r_ + 1, level_, /*subquery=*/false, /*multi=*/false);
  rest.Run();
  r_ = std::max(r_, rest.read_pos());
  if (rest.size() > 0) {
    constexpr std::string_view kMore = ";...";
    PutText(kMore.substr(0, std::min(kMore.size(), RoomToEnd())));
    c_.cut_after_statement = true;
  }
  done_ = true;
}

// A group closed with ")" at w_: when the text since the end of an earlier
// group repeats the same number of bytes just before it, the repetition is
// cut. So "(a=?) or (a=?) or (a=?)" keeps two groups.
void Frame::GroupClosed() {
  const int64_t w = static_cast<int64_t>(w_);
  const size_t pairs = std::min({group_ends_.size(), group_starts_.size(), kMaxGroupPairs});
  for (size_t i = 0; i < pairs; ++i) {
    const size_t ei = group_ends_.size() - 1 - i;
    const size_t si = group_starts_.size() - 1 - i;
    const int64_t e = group_ends_[ei];
    const int64_t s = group_starts_[si];
    if (!(e < s && s <= w && e + 1 < w && 2 * e >= w)) continue;
    const int64_t len = w - e;
    if (std::memcmp(o() + e, o() + e - len, static_cast<size_t>(len)) == 0) {
      w_ = static_cast<size_t>(e);
      group_ends_.resize(ei);
      group_starts_.resize(si);
      break;
    }
  }
  group_ends_.push_back(static_cast<int64_t>(w_));
}

bool Frame::InsertMatches() const {
  const re2::RE2* re = c_.settings->insert_re;
  if (re == nullptr) return false;
  // The digest so far followed by the unread text up to L.
  std::string subject(c_.out.data(), base_ + w_);
  if (r_ < c_.end) subject.append(c_.in.substr(r_, c_.end - r_));
  return RE2::PartialMatch(subject, *re);
}

// The bookkeeping after each word outside version comments; `k` is the word,
// which starts at digest position `word_start` and ends at w_.
void Frame::AfterWord(Kw k, size_t word_start) {
  const bool first = first_word_;
  first_word_ = false;
  const int64_t at = static_cast<int64_t>(word_start);
  const int64_t after = static_cast<int64_t>(w_);
  if (first && k == Kw::kSelect) statement_select_ = true;

  if ((sw_.select || sw_.select_expr) && select_end_ == kUnset) {
    if (first) {
      if (k == Kw::kSelect) {
        select_start_ = after;
        columns_ = &select_start_;
        select_depth_ = depth_;
        sw_.insert = sw_.insert_expr = sw_.update = sw_.update_expr = false;
      } else if (k == Kw::kExplain) {
        sw_.insert = sw_.insert_expr = sw_.update = sw_.update_expr = false;
        first_word_ = true;
      } else {
        sw_.select = sw_.select_expr = false;
      }
    } else if (k == Kw::kFrom && depth_ == select_depth_ && select_start_ > 0) {
      if (at - select_start_ < 12) {
        select_start_ = kGivenUp;
      } else {
        select_end_ = at;
      }
    }
  }

  if ((sw_.update || sw_.update_expr) && update_end_ == kUnset) {
    if (first) {
      if (k == Kw::kUpdate) {
        update_start_ = after;
        columns_ = &update_start_;
        sw_.select = sw_.select_expr = sw_.insert = sw_.insert_expr = false;
      } else {
        sw_.update = sw_.update_expr = false;
      }
    } else if (update_start_ > 0) {
      if (k == Kw::kSet && depth_ == 0 && set_depth_ < 0) {
        update_start_ = after;
        set_depth_ = depth_;
      } else if (k == Kw::kWhere && set_depth_ >= 0 && depth_ == set_depth_) {
        if (at - update_start_ < 12) {
          update_start_ = kGivenUp;
        } else {
          update_end_ = at;
        }
      }
    }
  }

  if (sw_.insert || sw_.insert_expr) {
    if (first) {
      if (k == Kw::kInsert || k == Kw::kReplace) {
        insert_start_ = after;
        sw_.select = sw_.select_expr = sw_.update = sw_.update_expr = false;
      } else {
        sw_.insert = sw_.insert_expr = false;
      }
    } else if (k == Kw::kSet && insert_start_ > 0) {
      if (InsertStrips()) {
        if (RoomToEnd() >= kColumnsEnd.size()) PutText(kColumnsEnd);
        done_ = true;
        return;
      }
      sw_.insert = sw_.insert_expr = false;
    }
  }

  if (sw_.conditions && where_end_ == kUnset) {
    if (where_start_ == kUnset) {
      if (k == Kw::kWhere) where_start_ = after;
    } else if (EndsCondition(k)) {
      where_end_ = at;
    }
  }

  if (sw_.tables && tables_end_ == kUnset && statement_select_ && !first) {
    if (expect_table_) {
      RecordTable(std::string_view(o() + word_start, w_ - word_start));
      expect_table_ = false;
    } else if (k == Kw::kFrom || k == Kw::kJoin) {
      if (tables_start_ == kUnset) tables_start_ = after;
      expect_table_ = true;
    } else if (tables_start_ > 0 && EndsTables(k)) {
      tables_end_ = at;
    }
  }
}

// " <tables: a, b> ", sorted; a list cut short (an entry "...") ends in
// ", ...> "; none gives " <tables> ".
std::string Frame::TablesText() const {
  if (tables_.empty()) return " <tables> ";
  std::vector<std::string_view> names;
  bool cut = false;
  for (const auto& t : tables_) {
    if (t == "...") {
      cut = true;
    } else {
      names.push_back(t);
    }
  }
  std::sort(names.begin(), names.end());
  std::string s = " <tables: ";
  for (auto name : names) {
    s += name;
    s += ", ";
  }
  if (cut) {
    s += "...> ";
  } else {
    s.resize(s.size() - 2);
    s += "> ";
  }
  return s;
}

void Frame::Tables(size_t rpos) {
  if (!Valid(tables_start_)) return;
  const std::string text = TablesText();
  const auto size = static_cast<int64_t>(text.size());
  if (Valid(tables_end_) && tables_end_ > tables_start_) {
    if (size < tables_end_ - tables_start_) ReplaceRegion(tables_start_, tables_end_, text);
  } else if (tables_end_ == kUnset && size < RoomFrom(tables_start_, rpos)) {
    w_ = static_cast<size_t>(tables_start_);
    PutText(text);
    DropPositionsPastEnd();
  }
}

// The replacements at the end of a statement; `rpos` is the read position.
void Frame::Replacement(size_t rpos) {
  if (Valid(select_start_) && Valid(select_end_) && select_start_ < select_end_) {
    if (!(sw_.select_expr && !SelectMatches()))
      ReplaceRegion(select_start_, select_end_, kColumnsMid);
  } else if (Valid(update_start_) && Valid(update_end_) && update_start_ < update_end_) {
    if (!(sw_.update_expr && !UpdateMatches()))
      ReplaceRegion(update_start_, update_end_, kColumnsMid);
  } else if (columns_ != nullptr && Valid(*columns_) && !closed_at_paren_) {
    const bool strip =
        (insert_start_ > 0 && (sw_.insert || (sw_.insert_expr && InsertMatches()))) ||
        (select_start_ > 0 && (sw_.select || (sw_.select_expr && SelectMatches()))) ||
        (update_start_ > 0 && (sw_.update || (sw_.update_expr && UpdateMatches())));
    if (strip) {
      const int64_t start = *columns_;
      const bool room = RoomFrom(start, rpos) >= static_cast<int64_t>(kColumnsEnd.size());
      w_ = static_cast<size_t>(start);
      if (room) PutText(kColumnsEnd);
      DropPositionsPastEnd();
    }
  }
  if (Valid(where_start_)) {
    if (Valid(where_end_) && where_end_ > where_start_) {
      if (where_end_ - where_start_ > static_cast<int64_t>(kConditionsMid.size()))
        ReplaceRegion(where_start_, where_end_, kConditionsMid);
    } else if (where_end_ == kUnset &&
               RoomFrom(where_start_, rpos) > static_cast<int64_t>(kConditionsEnd.size())) {
      w_ = static_cast<size_t>(where_start_);
      PutText(kConditionsEnd);
      DropPositionsPastEnd();
    }
  }
}

// Replaces digest bytes [a, b) by the shorter `text`, moving what follows and
// every position kept after it.
void Frame::ReplaceRegion(int64_t a, int64_t b, std::string_view text) {
  const auto m = static_cast<int64_t>(text.size());
  if (!(0 < a && a <= b && b <= static_cast<int64_t>(w_) && m <= b - a)) return;
  std::memcpy(o() + a, text.data(), text.size());
  std::memmove(o() + a + m, o() + b, w_ - static_cast<size_t>(b));
  const int64_t shrink = b - a - m;
  w_ -= static_cast<size_t>(shrink);
  auto shift = [&](int64_t& p) {
    if (p >= b) {
      p -= shrink;
    } else if (p > a) {
      p = a + m;
    }
  };
  for (int64_t* p : {&select_start_, &select_end_, &update_start_, &update_end_, &insert_start_,
                     &where_start_, &where_end_, &tables_start_, &tables_end_})
    shift(*p);
  for (auto& p : group_starts_) shift(p);
  for (auto& p : group_ends_) shift(p);
}

// After the digest was cut short: positions past its end mean nothing.
void Frame::DropPositionsPastEnd() {
  const auto w = static_cast<int64_t>(w_);
  std::erase_if(group_starts_, [w](int64_t p) { return p > w; });
  std::erase_if(group_ends_, [w](int64_t p) { return p > w; });
}

void Frame::ResetStatement() {
  first_word_ = true;
  statement_select_ = false;
  select_start_ = select_end_ = update_start_ = update_end_ = insert_start_ = kUnset;
  where_start_ = where_end_ = tables_start_ = tables_end_ = kUnset;
  select_depth_ = 0;
  set_depth_ = -1;
  insert_paren_seen_ = false;
  columns_ = nullptr;
  expect_table_ = false;
  tables_.clear();
}

void Frame::Finish() {
  if (ended_at_once_) return;
  Tables(r_);
  Replacement(r_);
  while (w_ > 0 && (o()[w_ - 1] == ' ' || o()[w_ - 1] == ';')) --w_;
}

// The first run of lower-case letters (and "_" after the first) after any
// version comments, white space and "(".
std::string Verb(std::string_view d) {
  size_t i = 0;
  while (i < d.size()) {
    if (d.substr(i, 3) == "/*!") {
      const size_t close = d.find("*/", i + 3);
      i = close == std::string_view::npos ? d.size() : close + 2;
    } else if (IsSpace(static_cast<uint8_t>(d[i])) || d[i] == '(') {
      ++i;
    } else {
      break;
    }
  }
  const size_t start = i;
  if (i < d.size() && IsLowerAlpha(static_cast<uint8_t>(d[i]))) {
    ++i;
    while (i < d.size() && (IsLowerAlpha(static_cast<uint8_t>(d[i])) || d[i] == '_')) ++i;
  }
  if (i < d.size() && static_cast<uint8_t>(d[i]) > '~') return {};
  return std::string(d.substr(start, i - start));
}

}  // namespace

DigestResult Scan(std::string_view query, SqlDigestFlags flags, const ScanSettings& settings) {
  DigestResult res;
  size_t end = query.size();
  bool cut = false;
  if (settings.max_length < query.size() && !flags.Has(kIgnoreLengthLimit)) {
    if (settings.max_length == 0) return res;
    end = settings.max_length;
    query = query.substr(0, std::min(query.size(), end + kTokenSlack));
    cut = true;
  }

  Call c;
  c.in = query;
  c.end = end;
  c.out.resize(query.size());
  c.settings = &settings;
  c.mysql = flags.Has(kMysql);
  c.pgsql = flags.Has(kPgsql);
  c.cstar = flags.Has(kCstar);
  c.ansi = flags.Has(kAnsiQuotes);
  c.collect = flags.Has(kCollectComments);
  c.name_numbers = flags.Has(kTagNameNumbers);
  c.value_numbers = flags.Has(kTagValueNumbers);
  c.multi = flags.Has(kTruncateMultiStmt);
  Switches& sw = c.switches;
  sw.select = flags.Has(kStripSelectColumns) || (cut && flags.Has(kStripSelectColumnsOnTruncate));
  sw.select_expr = !sw.select && settings.select_re != nullptr;
  sw.update = flags.Has(kStripUpdateColumns) || (cut && flags.Has(kStripUpdateColumnsOnTruncate));
  sw.update_expr = !sw.update && settings.update_re != nullptr;
  sw.insert = flags.Has(kStripInsertColumns);
  sw.insert_expr = !sw.insert && settings.insert_re != nullptr;
  sw.conditions = flags.Has(kStripConditions) || (cut && flags.Has(kStripConditionsOnTruncate));
  // Table stripping of a cut text follows the SELECT-columns bit.
  sw.tables =
      flags.Has(kStripSelectTablesAlways) || (cut && flags.Has(kStripSelectColumnsOnTruncate));

  Frame top(c, 0, 0, 0, /*subquery=*/false, c.multi);
  top.Run();
  c.out.resize(top.size());

  res.truncated = top.ended_at_once() ? false : (cut || c.cut_after_statement);
  res.verb = Verb(c.out);
  res.digest = std::move(c.out);
  res.tags = std::move(c.tags);
  if (!c.comments.empty()) {
    c.comments += "*/";
    res.comments = std::move(c.comments);
  }
  return res;
}

}  // namespace hx::digest
