/*
 * Keeps the settings of the digest and passes them to the scanner, which does the work on the
 * text. The setters store a length limit, two delimiter bytes and a compiled expression per verb.
 * Digest gathers these into a ScanSettings of its own for each call, so delimiters given with a
 * call never change the stored ones.
 */
#include "digest/digest.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "digest/scanner.h"

namespace hx::digest {

std::string SqlDigestFlags::String() const {
  // The order in which the names are listed.
  static constexpr std::array<std::pair<SqlDigestFlags, std::string_view>, 14> kNames = {{
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kCstar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
      {kStripConditions, "strip_conditions"},
      {kStripConditionsOnTruncate, "strip_conditions_ontruncate"},
  }};
  std::string s;
  for (const auto& [flag, name] : kNames) {
    if (!Has(flag)) continue;
    if (!s.empty()) s += " | ";
    s += name;
  }
  return s;
}

// A null pointer means that the verb has no expression. The type is complete only here, so the
// destructor and the moves are defaulted in this file.
struct Digester::Expressions {
  std::unique_ptr<re2::RE2> insert;
  std::unique_ptr<re2::RE2> select;
  std::unique_ptr<re2::RE2> update;
};

Digester::Digester() : exprs_(std::make_unique<Expressions>()) {}
Digester::~Digester() = default;
// Moving leaves exprs_ null in the source, which must be assigned to before Digest or
// SetColumnStripRegexp is called on it.
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;

void Digester::SetMaxLength(int64_t n) {
  // The range is checked in 64 bits before narrowing: 4294967301 becomes kMaxLength instead of
  // wrapping to 5.
  max_length_ = n >= 0 && n <= int64_t{kMaxLength} ? static_cast<uint32_t>(n) : kMaxLength;
}

Result<> Digester::SetTagDelimiters(std::string_view text) {
  if (text.size() > 2) return Fail("too many delimiters provided");
  name_delim_ = text.size() > 0 ? text[0] : ' ';
  tag_delim_ = text.size() > 1 ? text[1] : ' ';
  return {};
}

Result<> Digester::SetColumnStripRegexp(std::string_view pattern,
                                        std::span<const std::string> verbs) {
  static const std::array<std::string, 3> kAll = {"insert", "select", "update"};
  if (verbs.empty()) verbs = kAll;
  for (const std::string& verb : verbs) {
    std::unique_ptr<re2::RE2>* slot = nullptr;
    if (verb == "insert") {
      slot = &exprs_->insert;
    } else if (verb == "select") {
      slot = &exprs_->select;
    } else if (verb == "update") {
      slot = &exprs_->update;
    } else {
      return Fail("unsupported verb: " + verb);
    }
    // Dropped before compiling, so a failed pattern cannot leave the old expression in force.
    slot->reset();
    if (pattern.empty()) continue;
    RE2::Options options;
    // The error text goes back to the caller, so RE2 need not log it too.
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(pattern, options);
    if (!re->ok()) return Fail(re->error());
    *slot = std::move(re);
  }
  return {};
}

DigestResult Digester::Digest(std::string_view query, SqlDigestFlags flags,
                              std::span<const std::string> delimiters) const {
  ScanSettings s;
  s.max_length = max_length_;
  s.name_delim = name_delim_;
  s.tag_delim = tag_delim_;
  if (!delimiters.empty() && delimiters.front().size() == 2) {
    s.name_delim = delimiters.front()[0];
    s.tag_delim = delimiters.front()[1];
  }
  // Borrowed from exprs_, null where a verb has none.
  s.insert_re = exprs_->insert.get();
  s.select_re = exprs_->select.get();
  s.update_re = exprs_->update.get();
  return Scan(query, flags, s);
}

}  // namespace hx::digest
