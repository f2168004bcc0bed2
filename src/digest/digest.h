// The query digest: one pass over the text of an SQL statement that
// normalizes it (literals become "?", white space collapses, identifiers are
// lower-cased, value lists shrink to one placeholder, comments disappear),
// collects its block comments and the name-value tags written in them, finds
// its verb and, on request, strips column lists, conditions and table lists.
//
// The scanner is hand-written and reads every byte through bounds checks, so
// any input (invalid UTF-8, NUL bytes, unterminated literals and comments)
// gives some digest and never a read or write outside the input and the
// output. What one call produces is bounded:
//   - the digest is never longer than the part of the query that is read:
//     at most min(query size, L + kTokenSlack) bytes;
//   - the comment text is at most that many bytes plus 5 ("/* ", "*/");
//   - subqueries are digested by nested scans at most kMaxSubqueryDepth deep;
//     a deeper "(select" is scanned as ordinary text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace hx::digest {

// The length limit L never exceeds this (64 below the largest signed 32-bit
// value, so L + kTokenSlack stays a positive 32-bit number).
inline constexpr uint32_t kMaxLength = 2147483583;
// The length limit by default ("max-digest-length").
inline constexpr uint32_t kDefaultMaxLength = 2048;
// A text longer than L is read up to L + kTokenSlack bytes, so that the token
// or comment that straddles L can be finished.
inline constexpr size_t kTokenSlack = 63;
// Subqueries nest at most this deep; "(select" deeper than this is text.
inline constexpr int kMaxSubqueryDepth = 32;
// When a parenthesised group closes, at most this many earlier groups are
// compared with it to find a repetition (bounds the work per ")").
inline constexpr size_t kMaxGroupPairs = 64;

// The set of options of one Digest call.
class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags() = default;
  constexpr explicit SqlDigestFlags(uint32_t bits) : bits_(bits) {}

  constexpr uint32_t bits() const { return bits_; }
  // True when every bit of `f` is set (and `f` has any).
  constexpr bool Has(SqlDigestFlags f) const {
    return f.bits_ != 0 && (bits_ & f.bits_) == f.bits_;
  }
  constexpr SqlDigestFlags Without(SqlDigestFlags f) const {
    return SqlDigestFlags(bits_ & ~f.bits_);
  }

  friend constexpr SqlDigestFlags operator|(SqlDigestFlags a, SqlDigestFlags b) {
    return SqlDigestFlags(a.bits_ | b.bits_);
  }
  friend constexpr bool operator==(SqlDigestFlags, SqlDigestFlags) = default;

  // The names of the named bits that are set, joined by " | " ("mysql |
  // strip_select_columns"); unnamed bits are not shown, none gives "".
  std::string String() const;

 private:
  uint32_t bits_ = 0;
};

// MySQL: "#" comments, double-quoted strings, back-quoted identifiers, N''
// and _charset'' strings, version comments "/*!40101 ... */".
inline constexpr SqlDigestFlags kMysql{0x2};
// PostgreSQL: E'' strings, doubled-quote escapes, dollar quoting, arrays.
inline constexpr SqlDigestFlags kPgsql{0x4};
// Cassandra: "//" comments, UUID literals, "null" as a literal.
inline constexpr SqlDigestFlags kCstar{0x8};
// Double quotes delimit identifiers, not strings.
inline constexpr SqlDigestFlags kAnsiQuotes{0x10};
// Replace the column list of SELECT by " <columns> " (always / only when cut).
inline constexpr SqlDigestFlags kStripSelectColumns{0x20};
inline constexpr SqlDigestFlags kStripSelectColumnsOnTruncate{0x40};
// Replace the assignments of UPDATE (always / only when cut).
inline constexpr SqlDigestFlags kStripUpdateColumns{0x80};
inline constexpr SqlDigestFlags kStripUpdateColumnsOnTruncate{0x100};
// Replace the column and value lists of INSERT and REPLACE.
inline constexpr SqlDigestFlags kStripInsertColumns{0x200};
// Reduce numbers in tag names / tag values (see Tag).
inline constexpr SqlDigestFlags kTagNameNumbers{0x400};
inline constexpr SqlDigestFlags kTagValueNumbers{0x800};
// Collect the text of the block comments (DigestResult::comments).
inline constexpr SqlDigestFlags kCollectComments{0x1000};
// Ignore the length limit.
inline constexpr SqlDigestFlags kIgnoreLengthLimit{0x2000};
// Digest only the first statement of a multi-statement text (";...").
inline constexpr SqlDigestFlags kTruncateMultiStmt{0x4000};
// Replace the table list of SELECT by " <tables: a, b> " (always / only when
// cut; the scan takes the "only when cut" case from kStripSelectColumnsOnTruncate).
inline constexpr SqlDigestFlags kStripSelectTablesAlways{0x8000};
inline constexpr SqlDigestFlags kStripSelectTablesOnTruncate{0x10000};
// Replace the condition of WHERE by " <conditions> " (always / only when cut).
inline constexpr SqlDigestFlags kStripConditions{0x20000};
inline constexpr SqlDigestFlags kStripConditionsOnTruncate{0x40000};

// A name-value pair written in a comment ("/* app=web */"), both reduced:
// lower-cased, runs of other bytes than letters, digits and "_" become one
// "_". With kTagNameNumbers / kTagValueNumbers the name / value is cut before
// its numbers instead ("node_12" gives "node_"; see digest.cc).
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct DigestResult {
  std::string digest;
  // The statement's verb ("select"), empty when there is none.
  std::string verb;
  // Tags found in comments, in the order found.
  std::vector<Tag> tags;
  // With kCollectComments: "/* ", the bodies of the collected comments each
  // followed by one " " (unless it ends with one), and "*/"; else empty. Empty
  // also when no comment was collected.
  std::string comments;
  // The text was longer than the limit, or was cut after its first statement.
  bool truncated = false;
};

// The digest's settings and the digest itself. The settings are set at
// start-up; Digest is const and may then be called from any thread.
class Digester {
 public:
  Digester();
  ~Digester();
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;

  // The length limit L ("max-digest-length"): a value from 0 to kMaxLength is
  // taken as it is, any other (-1 for "no limit") becomes kMaxLength.
  void SetMaxLength(int64_t n);
  uint32_t max_length() const { return max_length_; }

  // The two tag delimiters ("tag-delimiters"): the first separates a tag's
  // name from its value, the second separates tags. More than two bytes is
  // the error "too many delimiters provided"; fewer are padded with spaces.
  // The default is "= ".
  Result<> SetTagDelimiters(std::string_view text);
  std::string tag_delimiters() const { return {name_delim_, tag_delim_}; }

  // Sets the column-strip expression (RE2 syntax, matched unanchored) of each
  // of `verbs` in turn, "insert", "select" or "update"; none means all three.
  // An empty pattern removes the expression. A pattern that does not compile
  // removes that verb's expression and is returned as an error with the
  // compiler's text (the verbs before it keep theirs); another verb is the
  // error "unsupported verb: <verb>".
  Result<> SetColumnStripRegexp(std::string_view pattern, std::span<const std::string> verbs = {});

  // Digests `query`. `delimiters`: only the first counts, and only when it is
  // exactly two bytes; it then replaces the tag delimiters for this call.
  DigestResult Digest(std::string_view query, SqlDigestFlags flags,
                      std::span<const std::string> delimiters = {}) const;

  // The comment text of `text` alone (kCollectComments, no other flag): what
  // the comment mode of the sample forwarder keeps of a query text.
  std::string Comments(std::string_view text) const {
    return Digest(text, kCollectComments).comments;
  }

  struct Expressions;

 private:
  uint32_t max_length_ = kDefaultMaxLength;
  char name_delim_ = '=';
  char tag_delim_ = ' ';
  std::unique_ptr<Expressions> exprs_;
};

}  // namespace hx::digest
