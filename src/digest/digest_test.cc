/*
 * Runs the digest on fixed statements and compares the digest, comments, tags and verb with the
 * values written beside them. The table-driven tests list Case entries and pass each to Expect,
 * which sets the limit, makes one call and checks the fields that are set. Other checks call
 * Digest or the setters directly, where the truncated flag, an error or a change of settings is
 * the point. Expressions and tag delimiters set on a Digester stay in force for the calls after
 * it, so within a test the order of the steps matters.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "digest/tags.h"

namespace hx::digest {
namespace {

// Has no printed name, so a failing case that uses it shows only its other flags in the trace.
constexpr SqlDigestFlags kComments = kCollectComments;
constexpr SqlDigestFlags kNone{};

// One call and what it must give; unset expectations are not checked.
struct Case {
  // Many entries below are positional, so the order of these fields is part of every table; a new
  // field belongs at the end.
  std::string_view query;
  SqlDigestFlags flags;
  // An unset optional skips the check, while "" demands an empty result, as for a text without
  // comments.
  std::optional<std::string_view> digest;
  std::optional<std::string_view> comments = std::nullopt;
  std::optional<std::vector<Tag>> tags = std::nullopt;
  std::optional<std::string_view> verb = std::nullopt;
  // Passed to the call only when not empty; otherwise the delimiters stored in the Digester apply.
  std::string delimiters = "";
  int64_t max_length = kDefaultMaxLength;
};

void Expect(Digester& d, const Case& c) {
  SCOPED_TRACE(std::string(c.query) + " [" + c.flags.String() + "]");
  // Set anew for every case, so an entry with L = 12 does not cut the ones after it. Expressions
  // are left alone, which lets a test install one first and then run a table under it.
  d.SetMaxLength(c.max_length);
  std::vector<std::string> delimiters;
  if (!c.delimiters.empty()) delimiters.push_back(c.delimiters);
  const DigestResult r = d.Digest(c.query, c.flags, delimiters);
  if (c.digest) {
    EXPECT_EQ(r.digest, *c.digest);
  }
  if (c.comments) {
    EXPECT_EQ(r.comments, *c.comments);
  }
  if (c.tags) {
    EXPECT_EQ(r.tags, *c.tags);
  }
  if (c.verb) {
    EXPECT_EQ(r.verb, *c.verb);
  }
}

// The examples the digest is built to, normalization and stripping alike.
TEST(Digest, Examples) {
  const std::string long_comment = "SELECT 1 /* " + std::string(100, 'a') + " */";
  const std::string long_comment_cut = "/*  " + std::string(kTokenSlack, 'a') + " */";
  const Case cases[] = {
      // Comments and tags.
      {"SELECT 1 /* app=web */", kComments, "select ?", "/*  app=web */", {{{"app", "web"}}}},
      {"SELECT /* a */ 1 /* b */", kComments, "select ?", "/*  a  b */"},
      {"SELECT /*x*//*y*/ 1", kComments, "select ?", "/* x y */"},
      {"SELECT 1 /**/", kComments, "select ?", ""},
      {"SELECT '/* no */' /* yes */", kComments, "select ?", "/*  yes */"},
      {"SELECT `a /* c */` FROM t", kComments, "select `a ` from t", "/*  c */"},
      {"SELECT `a /* c */` FROM t", kComments | kMysql, "select `a /* c */` from t", ""},
      {"SELECT 1 -- /* no */", kComments, "select ?", ""},
      {"SELECT 1 /* open", kComments, "select ?", "/*  open */"},
      {"SELECT * FROM t WHERE id IN (1, /* c */ 2)", kComments, "select * from t where id in (?)",
       "/*  c */"},
      {.query = "SELECT 1 /* a:1,b:x */",
       .flags = kComments,
       .digest = "select ?",
       .tags = {{{"a", "1"}, {"b", "x"}}},
       .delimiters = ":,"},
      // With L = 12: a comment begun within L runs to its "*/" when that lies
      // within L + 63 bytes, else to that point; one begun after L is left.
      {.query = "SELECT 1 /* c */ /* late */",
       .flags = kComments,
       .digest = "select ?",
       .comments = "/*  c */",
       .max_length = 12},
      {.query = long_comment, .flags = kComments, .comments = long_comment_cut, .max_length = 12},
      {"SELECT 1 /* app:web */", kComments, "select ?", "/*  app:web */"},
      // Tags are read whether or not the text is collected.
      {"SELECT 1 /* app=web */", kNone, "select ?", "", {{{"app", "web"}}}},
      // Normalization.
      {"SELECT * FROM users WHERE id = 42", kComments, "select * from users where id=?", "",
       std::nullopt, "select"},
      {"SELECT a FROM t WHERE b IN (1, 2, 3) AND c = 'x'", kNone,
       "select a from t where b in (?) and c=?"},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')", kNone, "insert into t values (?)", "",
       std::nullopt, "insert"},
      {"SELECT * FROM t1", kNone, "select * from t?"},
      {"SELECT table1, table12, col_ab12 FROM t", kNone, "select table?, tabl?, col_? from t"},
      {"SELECT * FROM t WHERE (a = 1) OR (a = 2) OR (a = 3) OR (a = 4)", kNone,
       "select * from t where (a=?) or (a=?)"},
      // Stripping.
      {"SELECT col_a, col_b FROM t WHERE x = 1", kStripSelectColumns,
       "select <columns> from t where x=?"},
      {"SELECT a, b FROM t", kStripSelectColumns, "select a, b from t"},
      {"UPDATE t SET col_a = 1, col_b = 2 WHERE id = 3", kStripUpdateColumns,
       "update t set <columns> where id=?"},
      {"INSERT INTO t (a /* c */, b) VALUES (1, 2)", kStripInsertColumns | kComments,
       "insert into t (...)", "", std::nullopt, "insert"},
      {"SELECT a FROM t WHERE x = 1 AND y = 2", kStripConditions,
       "select a from t where <conditions>"},
      {"SELECT a FROM users JOIN orders ON users.id = orders.uid WHERE z = 1",
       kStripSelectTablesAlways, "select a from <tables: orders, users> where z=?"},
  };
  // Holds no expressions and the default "= " delimiters, so a column list disappears only through
  // a flag, and the ":," entry has to bring its own delimiters.
  Digester d;
  for (const Case& c : cases) Expect(d, c);
}

TEST(Digest, Normalization) {
  // Spacing decides some results. In "x -1" the sign belongs to the literal and goes with it ("x
  // ?"), while in "1 -2" it follows a number and stays ("? -?"). White space before the first
  // token vanishes, but a comment there leaves one space, hence " select ?".
  const Case cases[] = {
      {"  SELECT\t1\n", kNone, "select ?", "", std::nullopt, "select"},
      {"SELECT a . b, c FROM t WHERE d != 1 AND e <> 2 AND f := 3 AND g>=4", kNone,
       "select a.b, c from t where d!=? and e<>? and f:=? and g>=?"},
      // Signs: kept as operators after an operand, dropped from literals.
      {"SELECT x-1, x -1, 1 -2, 1 - 2 FROM t WHERE a = -1.5e3 AND b = +.5 AND c = 0x1F", kNone,
       "select x-?, x ?, ? -?, ? - ? from t where a=? and b=? and c=?"},
      {"SELECT 'a' 'b', 'it\\'s', X'0F', b'01' FROM t", kNone, "select ?, ?, ?, ? from t"},
      {"SELECT * FROM t WHERE a = NULL AND b = TRUE AND c = false", kNone,
       "select * from t where a=? and b=? and c=?"},
      {"SELECT 'unterminated", kNone, "select ?"},
      {"SELECT a -- note\nFROM t", kNone, "select a from t"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE c = 1) AND d IN (x, 1)", kNone,
       "select * from t where a in (select b from u where c=?) and d in (x?)"},
      {"SELECT * FROM (SELECT a FROM (SELECT b FROM c) s) t", kNone,
       "select * from (select a from (select b from c) s) t"},
      {"INSERT INTO t VALUES (1), (2) ON DUPLICATE KEY UPDATE a = 1", kNone,
       "insert into t values (?) on duplicate key update a=?"},
      {"INSERT INTO t VALUES (1),", kNone, "insert into t values (?),"},
      {"SELECT FIELD(a, 1, 2) FROM t", kNone, "select field(?) from t"},
      // A comment between tokens is one space; the verb skips it.
      {"/* c */ SELECT 1", kNone, " select ?", "", std::nullopt, "select"},
      {"(SELECT 1)", kNone, "(select ?)", "", std::nullopt, "select"},
      {"?", kNone, "?", "", std::nullopt, ""},
      // Multi-statement texts.
      {"SELECT 1; SELECT 2 /* c */", kTruncateMultiStmt | kComments, "select ?;...", "/*  c */"},
      {"SELECT 1; SELECT 2 /* c */", kComments, "select ?; select ?", "/*  c */"},
      {"SELECT 1;  ", kTruncateMultiStmt, "select ?"},
  };
  Digester d;
  for (const Case& c : cases) Expect(d, c);
  // Cut after the first statement only when another one follows.
  EXPECT_TRUE(d.Digest("SELECT 1; SELECT 2", kTruncateMultiStmt).truncated);
  // The final ";" and the spaces after it are missing from the digest, yet this does not count as
  // a cut.
  EXPECT_FALSE(d.Digest("SELECT 1;  ", kTruncateMultiStmt).truncated);
}

TEST(Digest, Dialects) {
  const Case cases[] = {
      {"SELECT \"a\", N'b', _utf8 'c', 'd' \"e\" FROM t # tail", kMysql,
       "select ?, ?, ?, ? from t"},
      {"SELECT \"a\" FROM t", kMysql | kAnsiQuotes, "select \"a\" from t"},
      {"SELECT `Col1` FROM `T` WHERE a = 1", kMysql, "select `col?` from `t` where a=?"},
      {"/*!40101 SET @x = 1 */", kMysql, "/*!? set @x=? */", "", std::nullopt, ""},
      {"SELECT 1 /*!40101 x */", kComments, "select ?", "/* !40101 x */"},
      {"SELECT E'a\\'b', $$x$$, $t$ y $t$, 'it''s', ARRAY[1, 2], ARRAY[], $1 FROM t", kPgsql,
       "select ?, ?, ?, ?, array[?], array[], $? from t"},
      {"START_REPLICATION 0/16B3748", kPgsql, "start_replication ?"},
      {"SELECT * FROM t WHERE id = 123e4567-e89b-12d3-a456-426614174000 AND v = null // c", kCstar,
       "select * from t where id=? and v=?"},
      {"SELECT null // c", kNone, "select null // c"},
      // Without dialect flags only the single quote opens a literal.
      {"SELECT \"/* c */\" FROM t", kComments, "select \"\" from t", "/*  c */"},
  };
  Digester d;
  for (const Case& c : cases) Expect(d, c);
}

// Stripping beyond the examples: the cut-only switches, giving up, the
// end-of-text forms and the expressions.
TEST(Digest, Stripping) {
  // A short part is kept as it is: "x = 1" stays "x=?", while three conditions in a row give way
  // to "<conditions>". A subquery in a table list appears as "...". In the last entry the UPDATE
  // comes after a SELECT, and its assignments stay although the flag is set.
  const Case cases[] = {
      {"SELECT col_a, col_b, col_c", kStripSelectColumns, "select <columns>"},
      {"SELECT 1", kStripSelectColumns, "select"},
      {"EXPLAIN SELECT col_a, col_b FROM t", kStripSelectColumns,
       "explain select <columns> from t"},
      {"SELECT col_a, col_b FROM t", kStripSelectColumnsOnTruncate, "select col_a, col_b from t"},
      {"SELECT (SELECT c FROM u), col_a, col_b FROM t", kStripSelectColumns,
       "select <columns> from t"},
      {"INSERT INTO t SET a = 1, b = 2", kStripInsertColumns, "insert into t set <columns>"},
      {"REPLACE INTO t VALUES (1, 2)", kStripInsertColumns, "replace into t values (...)"},
      // No room for "...)" within the text: the digest ends at the "(".
      {"REPLACE INTO t VALUES (1)", kStripInsertColumns, "replace into t values ("},
      {"INSERT INTO t SELECT * FROM u", kStripInsertColumns, "insert into t select * from u"},
      {"UPDATE t SET a = 1 WHERE id = 3", kStripUpdateColumns, "update t set a=? where id=?"},
      {"SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3 ORDER BY b", kStripConditions,
       "select a from t where <conditions> order by b"},
      {"SELECT a FROM t WHERE x = 1", kStripConditions, "select a from t where x=?"},
      {"SELECT a FROM t1 JOIN (SELECT b FROM u) s ON s.b = t1.a", kStripSelectTablesAlways,
       "select a from <tables: t?, ...>"},
      {"SELECT col_a, col_b FROM t1 JOIN t2 ON t1.a = t2.b WHERE x = 1 AND y = 2 AND z = 3 LIMIT 1",
       kStripSelectColumns | kStripSelectTablesAlways | kStripConditions,
       "select <columns> from <tables: t?, t?> where <conditions> limit ?"},
      {"SELECT 1; UPDATE t SET col_a = 1, col_b = 2 WHERE id = 3", kStripUpdateColumns,
       "select ?; update t set col_a=?, col_b=? where id=?"},
  };
  Digester d;
  for (const Case& c : cases) Expect(d, c);

  // No verbs are named, so this one pattern is installed for insert, select and update alike.
  ASSERT_TRUE(d.SetColumnStripRegexp("secret").has_value());
  // All entries but the last set no flag, so a stripped list there can come only from the
  // expression. The INSERT pair differs only inside a literal, which the digest would show as "?":
  // the match must have been made on the query's own text.
  const Case by_expression[] = {
      {"SELECT col_a, col_b FROM secret", kNone, "select <columns> from secret"},
      {"SELECT col_a, col_b FROM plain", kNone, "select col_a, col_b from plain"},
      {"UPDATE secret SET col_a = 1, col_b = 2 WHERE id = 3", kNone,
       "update secret set <columns> where id=?"},
      {"INSERT INTO t (a) VALUES ('secret')", kNone, "insert into t (...)"},
      {"INSERT INTO t (a) VALUES ('plain')", kNone, "insert into t (a) values (?)"},
      // The flag strips whatever the expression says.
      {"SELECT col_a, col_b FROM plain", kStripSelectColumns, "select <columns> from plain"},
  };
  for (const Case& c : by_expression) Expect(d, c);
}

// What a cut text gives: the scan stops at L, finishes the token across it
// from at most 63 more bytes, and collects a comment only when part of its
// body lies within L.
TEST(Digest, LengthLimit) {
  Digester d;
  d.SetMaxLength(30);
  // "WHERE" occupies bytes 28 to 32 and so straddles L = 30. It is finished from the slack and
  // kept, since the digest is then only 21 bytes long. The second comment starts at byte 40, past
  // L.
  const std::string_view q = "SELECT a FROM t /* early */ WHERE b = 1 /* late */";
  DigestResult r = d.Digest(q, kComments);
  EXPECT_EQ(r.digest, "select a from t where");
  EXPECT_EQ(r.comments, "/*  early */");
  EXPECT_TRUE(r.truncated);

  // The flag overrides the limit of 30 still set on d, so all 50 bytes are read and nothing counts
  // as cut.
  r = d.Digest(q, kComments | kIgnoreLengthLimit);
  EXPECT_EQ(r.digest, "select a from t where b=?");
  EXPECT_EQ(r.comments, "/*  early  late */");
  EXPECT_FALSE(r.truncated);

  // "/*" at bytes 10 and 11: collected with L = 13, not with L = 12 (nothing
  // of its body within L) nor with L = 11 (the "/*" itself crosses L).
  const std::string_view x = "SELECT 12 /* x */";
  d.SetMaxLength(13);
  EXPECT_EQ(d.Digest(x, kComments).comments, "/*  x */");
  d.SetMaxLength(12);
  EXPECT_EQ(d.Digest(x, kComments).comments, "");
  // Leaving the comment out does not disturb the digest, because the number ends at byte 8, well
  // before L.
  EXPECT_EQ(d.Digest(x, kComments).digest, "select ?");
  d.SetMaxLength(11);
  EXPECT_EQ(d.Digest(x, kComments).comments, "");

  // A word across L is finished, then taken back when the digest passes L.
  d.SetMaxLength(10);
  // The word runs from byte 7 to byte 16; with it the digest would have 17 bytes against a limit
  // of 10, so only "select" remains.
  EXPECT_EQ(d.Digest("SELECT abcdefghij FROM t", kNone).digest, "select");

  // Zero is taken as a real limit and not as "no limit": nothing is read, so there is no digest,
  // comment or tag. It is also a case apart in that truncated stays false.
  d.SetMaxLength(0);
  r = d.Digest("SELECT 1 /* a=b */", kComments);
  EXPECT_EQ(r.digest, "");
  EXPECT_EQ(r.comments, "");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(d.Digest("", kComments).digest, "");

  // The cut-only switches apply to a cut text.
  d.SetMaxLength(45);
  // The text has 58 bytes, so L = 45 ends in the middle of "y = 2" and both switches take effect.
  // In the Stripping table the same column switch leaves a text that fits unchanged.
  EXPECT_EQ(d.Digest("SELECT col_a, col_b FROM t WHERE x = 1 AND y = 2 AND z = 3",
                     kStripSelectColumnsOnTruncate | kStripConditionsOnTruncate)
                .digest,
            "select <columns> from t where <conditions>");
}

// The INSERT expression is tried on the digest so far and the unread text up
// to L: neither the input already read nor the bytes past L count.
TEST(Digest, InsertExpressionSeesDigestAndUnreadTextUpToL) {
  Digester d;
  const std::string insert[] = {"insert"};
  const std::string_view q = "INSERT INTO t (a) VALUES (1) /* secret */";

  // "secret" occurs only in the closing comment, which never reaches the digest, so a match proves
  // that the unread input is searched.
  ASSERT_TRUE(d.SetColumnStripRegexp("secret", insert).has_value());
  EXPECT_EQ(d.Digest(q, kNone).digest, "insert into t (...)");
  d.SetMaxLength(30);  // "secret" starts at byte 32
  EXPECT_EQ(d.Digest(q, kNone).digest, "insert into t (a) values (?)");

  // With the limit of 30 still in place, the checks below could fail to match because of the cut
  // instead of the pattern's spelling.
  d.SetMaxLength(kDefaultMaxLength);
  ASSERT_TRUE(
      d.SetColumnStripRegexp("INTO", insert).has_value());  // read already, digested as "into"
  EXPECT_EQ(d.Digest(q, kNone).digest, "insert into t (a) values (?)");
  // Matching is case-sensitive: "into t" in lower case exists only in the digest, "VALUES" in
  // capitals only in the input. The match therefore has to run across the point where the two are
  // joined.
  ASSERT_TRUE(d.SetColumnStripRegexp("into t \\(a\\) VALUES", insert).has_value());
  EXPECT_EQ(d.Digest(q, kNone).digest, "insert into t (...)");
}

// Hostile input: any bytes give some digest, within bounds, without
// recursion beyond the subquery limit.
TEST(Digest, ArbitraryBytes) {
  Digester d;
  // Becomes kMaxLength, so the long text further down is read whole and no result here is due to a
  // cut.
  d.SetMaxLength(-1);
  const char raw[] = "SELECT\0'a\0b' /* c\0d */ \xff\xfe\xa0x";
  // The length is given because a plain C string would end at the NUL after SELECT; the 1 taken
  // off is the terminator the compiler adds to the array.
  const std::string nul(raw, sizeof raw - 1);
  DigestResult r = d.Digest(nul, kComments);
  // The NUL after SELECT and the byte \xa0 act as white space, while \xff\xfe passes through
  // unchanged. The NUL inside the quotes disappears with its literal.
  EXPECT_EQ(r.digest, "select ? \xff\xfe x");
  // Ten bytes, counting the NUL: in a comment it is kept as text and does not end the body.
  EXPECT_EQ(r.comments, std::string("/*  c\0d */", 10));

  // Mostly openings without their end and closings without a start, where a scanner is tempted to
  // look past the last byte.
  for (std::string_view q :
       {"'", "\\",   "/*",   "--",   "$",        "'\\",       "x'",     "_a'",       "0x", "(",
        ")", "((((", "))))", "in (", "values (", "values ((", "array[", "/*!12345 ", "`",  "\""}) {
    SCOPED_TRACE(q);
    // 0x7fffe sets bits 1 to 18, which is every flag the header defines, so each text runs once
    // with none and once with all of them.
    for (uint32_t bits : {0u, 0x7fffeu}) {
      r = d.Digest(q, SqlDigestFlags(bits));
      // Must hold with the stripping flags too, although a placeholder such as "<conditions>" is
      // longer than any of these texts.
      EXPECT_LE(r.digest.size(), q.size());
    }
  }

  // Subqueries nested far deeper than the limit: past it "(select" is text.
  const int depth = 20000;
  // Each level adds 28 bytes in front and a ")" behind, 580030 bytes in all. One nested call per
  // level would go 20000 deep, against the 32 that kMaxSubqueryDepth allows.
  std::string deep = "SELECT * FROM t WHERE a IN ";
  for (int i = 0; i < depth; ++i) deep += "(SELECT b FROM u WHERE c IN ";
  deep += "(1)";
  deep += std::string(depth, ')');
  // The outermost condition contains all the nesting, so one placeholder replaces it; the result
  // also shows that the end of that condition is found past every level.
  r = d.Digest(deep, kStripSelectColumns | kStripConditions | kStripSelectTablesAlways);
  EXPECT_EQ(r.digest, "select * from t where <conditions>");
  r = d.Digest(deep, kNone);
  EXPECT_EQ(r.verb, "select");
  EXPECT_LE(r.digest.size(), deep.size());
  // Only the beginning is compared, within the depth where subqueries are still digested as such.
  EXPECT_TRUE(
      r.digest.starts_with("select * from t where a in (select b from u where c in (select"));
}

// Checks the reduction by itself first, then through whole digests, where the delimiters and the
// two number flags come into play.
TEST(Digest, TagReduction) {
  struct {
    std::string_view text;
    // When true, the text is cut before its numbers. Runs of hexadecimal digits can count as
    // numbers: "ab12", "deadbeef" and "cafebabe" go, but "abc" stays. "user42" gains a "_" where
    // the number was, whereas "web-1" loses its separator as well.
    bool numbers;
    std::string_view want;
  } cases[] = {
      {"Web-Server 1", false, "web_server_1"},
      {"--web!", false, "web_"},
      {"node_12", false, "node_12"},
      {"user42", true, "user_"},
      {"node_ab12", true, "node_"},
      {"Host:Port=x", true, "host_port_x"},
      {"web-1", true, "web"},
      {"42", true, ""},
      {"deadbeef", true, ""},
      {"abc", true, "abc"},
      {"build_cafebabe", true, "build_"},
      {"a1", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceTagText(c.text, c.numbers), c.want) << c.text;

  Digester d;
  // Entries with an unset digest look at tags alone. "slot3=user42" has both number flags and is
  // reduced on both sides; "Node=db-12" has neither, so the 12 survives as "db_12". An empty
  // vector demands that no tag is found, unlike an unset field, which would accept any.
  const Case tags[] = {
      {"SELECT 1 /* Node=db-12 app=web */",
       kNone,
       std::nullopt,
       std::nullopt,
       {{{"node", "db_12"}, {"app", "web"}}}},
      {"SELECT 1 /* slot3=user42 */",
       kTagNameNumbers | kTagValueNumbers,
       std::nullopt,
       std::nullopt,
       {{{"slot_", "user_"}}}},
      // An empty name or value, or a doubled delimiter, gives no tag.
      {"SELECT 1 /* =x a==b c= d=e */", kNone, std::nullopt, std::nullopt, {{{"d", "e"}}}},
      {"SELECT 1 /* =x */", kNone, std::nullopt, std::nullopt, std::vector<Tag>{}},
      // Tags in a comment inside a values list are read too.
      {"INSERT INTO t VALUES (1 /* k=v */)",
       kNone,
       "insert into t values (?)",
       std::nullopt,
       {{{"k", "v"}}}},
  };
  for (const Case& c : tags) Expect(d, c);
}

// The order of the names is that of the table in String, not that of the operands or of the bit
// values: strip_insert_columns (0x200) comes before strip_update_columns (0x80).
TEST(Digest, FlagNames) {
  EXPECT_EQ(SqlDigestFlags().String(), "");
  EXPECT_EQ((kMysql | kCollectComments | kTagNameNumbers).String(), "mysql");
  EXPECT_EQ(
      (kTruncateMultiStmt | kStripInsertColumns | kPgsql | kStripSelectColumnsOnTruncate).String(),
      "pgsql | strip_select_columns_ontruncate | strip_insert_columns | truncate_multi_stmt");
  // Of these 18 bits 14 have names; the two tag number flags, kCollectComments and
  // kIgnoreLengthLimit are absent from the text.
  EXPECT_EQ(SqlDigestFlags(0x7fffe).String(),
            "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | "
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
            "strip_update_columns_ontruncate | strip_select_tables_always | "
            "strip_select_tables_ontruncate | truncate_multi_stmt | strip_conditions | "
            "strip_conditions_ontruncate");
}

TEST(Digest, Settings) {
  Digester d;
  EXPECT_EQ(d.max_length(), kDefaultMaxLength);
  d.SetMaxLength(-1);
  EXPECT_EQ(d.max_length(), kMaxLength);
  // One past the maximum is still a valid int64_t, so this tests the upper edge of the range and
  // not an overflow.
  d.SetMaxLength(int64_t{kMaxLength} + 1);
  EXPECT_EQ(d.max_length(), kMaxLength);
  d.SetMaxLength(0);
  EXPECT_EQ(d.max_length(), 0u);

  EXPECT_EQ(d.tag_delimiters(), "= ");
  EXPECT_EQ(d.SetTagDelimiters(":,;").error().message(), "too many delimiters provided");
  ASSERT_TRUE(d.SetTagDelimiters(":").has_value());
  EXPECT_EQ(d.tag_delimiters(), ": ");
  ASSERT_TRUE(d.SetTagDelimiters("").has_value());
  EXPECT_EQ(d.tag_delimiters(), "  ");
  ASSERT_TRUE(d.SetTagDelimiters(":,").has_value());
  // The limit was left at 0 above, with which the calls below would read nothing and find no tags.
  d.SetMaxLength(kDefaultMaxLength);
  // The call's own delimiters count only when exactly two bytes.
  const std::string q = "SELECT 1 /* a:1,b=2 */";
  // The text holds one pair in each style, so the tag that comes back tells which delimiters were
  // in force: ":," finds a and 1, "= " finds b and 2.
  EXPECT_EQ(d.Digest(q, kNone).tags, (std::vector<Tag>{{"a", "1"}}));
  const std::string equal[] = {"= "};
  EXPECT_EQ(d.Digest(q, kNone, equal).tags, (std::vector<Tag>{{"b", "2"}}));
  const std::string three[] = {"= ,"};
  // Three bytes are ignored as a whole and not shortened to "= ", so the result equals that of a
  // call without delimiters.
  EXPECT_EQ(d.Digest(q, kNone, three).tags, d.Digest(q, kNone).tags);

  const std::string select_update[] = {"select", "update"};
  ASSERT_TRUE(d.SetColumnStripRegexp("x", select_update).has_value());
  // The unsupported verb comes last on purpose: by the time it is met, select and update have
  // already changed from "x" to "y", and the error does not undo that.
  const std::string bad[] = {"select", "update", "delete"};
  auto r = d.SetColumnStripRegexp("y", bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported verb: delete");
  // A pattern that does not compile removes that verb's expression and stops.
  const std::string update_select[] = {"update", "select"};
  r = d.SetColumnStripRegexp("(", update_select);
  ASSERT_FALSE(r.has_value());
  // The wording is RE2's own, so only its presence is checked.
  EXPECT_FALSE(r.error().message().empty());
  // Both statements name y, so each would be stripped if its verb still had the expression "y".
  const std::string_view sel = "SELECT col_a, col_b FROM y",
                         upd = "UPDATE y SET col_a = 1, col_b = 2 WHERE i = 1";
  EXPECT_EQ(d.Digest(sel, kNone).digest, "select <columns> from y");  // still "y"
  // The assignments stay because update has no expression any more, neither the new one nor "y".
  EXPECT_EQ(d.Digest(upd, kNone).digest, "update y set col_a=?, col_b=? where i=?");
  // An empty pattern without verbs clears all three, including the "y" that select had kept until
  // now.
  ASSERT_TRUE(d.SetColumnStripRegexp("").has_value());
  EXPECT_EQ(d.Digest(sel, kNone).digest, "select col_a, col_b from y");
}

}  // namespace
}  // namespace hx::digest
