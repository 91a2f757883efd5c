/*
 * Checks the glossary from single edits to bulk import: what an upsert trims and refuses, how
 * lists are ordered and searched, how hits are counted, and what survives a failure. Terms go in
 * through the store's functions, while raw() sets columns that the input type does not carry, such
 * as hit counts, and plants triggers that make one chosen row fail. The two writers of many rows
 * differ: hit counting is undone as a whole, an import keeps the rows before the failing one. The
 * last test covers two pure helpers that need no store.
 */
#include "test_support.h"

#include <velm/velm-store/glossary.h>

#include <gtest/gtest.h>

namespace velm::store {
namespace {

using fixture::line;
using fixture::StoreTest;

class GlossaryTest : public StoreTest {
 protected:
  // All terms made here share the personal scope and the pair de to en, so two of them clash as
  // soon as their sources are equal apart from ASCII case.
  GlossaryTerm add(std::string source, std::optional<std::string> target, GlossaryMode mode = GlossaryMode::translate,
                   std::optional<std::string> id = std::nullopt) {
    GlossaryTermInput input{std::move(id), std::move(source), std::move(target), mode, GlossaryScope::personal,
                            Language::de, Language::en};
    auto stored = upsert_glossary_term(*store, input);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    // On failure an empty term is returned, so the calling test goes on and reports its own
    // mismatches instead of reading an error as a value.
    return stored.value_or(GlossaryTerm{});
  }
  std::vector<std::string> sources(const GlossaryQuery& query) {
    auto terms = list_glossary_terms(*store, query);
    EXPECT_TRUE(terms.has_value()) << terms.error().message;
    std::vector<std::string> out;
    for (const auto& t : terms.value_or(std::vector<GlossaryTerm>{})) out.push_back(t.source);
    return out;
  }
};

TEST_F(GlossaryTest, UpsertRulesAndReadBack) {
  auto term = add("  Kubernetes\u3000", " K8s ");
  // The generated id is a version 7 UUID in text form: 36 characters, with the version digit at
  // index 14.
  EXPECT_EQ(term.id.size(), 36u);
  EXPECT_EQ(term.id[14], '7');
  EXPECT_EQ(term.source, "Kubernetes");
  EXPECT_EQ(term.target, "K8s");
  EXPECT_EQ(term.hit_count, 0u);
  EXPECT_EQ(term.last_hit_unix_ms, std::nullopt);

  // With keep_original the given target is dropped, not stored. An id chosen by the caller is kept
  // to the letter, spaces included, unlike source and target, which are trimmed.
  EXPECT_EQ(add("Velmora", "ignored", GlossaryMode::keep_original).target, std::nullopt);
  EXPECT_EQ(add("Own id", "x", GlossaryMode::translate, " my id ").id, " my id ");

  // An update by id must carry over the count and the time of the last hit. The creation time set
  // to -3 is read back as 0.
  raw().exec("UPDATE glossary SET hit_count = 4, last_hit = 99, created_at = -3 WHERE id = '" + term.id + "'");
  auto updated = add("Kube", "K", GlossaryMode::translate, term.id);
  EXPECT_EQ(updated.source, "Kube");
  EXPECT_EQ(updated.hit_count, 4u);
  EXPECT_EQ(updated.last_hit_unix_ms, 99u);
  EXPECT_EQ(updated.created_at_unix_ms, 0u);

  struct Case {
    std::string source;
    std::optional<std::string> target;
    const char* display;
  };
  // Emptiness is judged after trimming, so white space alone is refused like no text at all. The
  // target is required here because the mode is translate.
  const Case cases[] = {
      {" \t ", "x", "invalid input: glossary source is empty"},
      {"a", std::nullopt, "invalid input: glossary target is empty"},
      {"a", "  ", "invalid input: glossary target is empty"},
  };
  for (const auto& c : cases) {
    auto failed = upsert_glossary_term(*store, {std::nullopt, c.source, c.target, GlossaryMode::translate,
                                                GlossaryScope::team, Language::de, Language::en});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(store_error_display(failed.error()), c.display);
  }

  // NOCASE folds ASCII only: "KUBE" clashes with "Kube", "ÄRGER" does not clash with "ärger".
  auto clash = upsert_glossary_term(*store, {std::nullopt, "KUBE", "x", GlossaryMode::translate,
                                             GlossaryScope::personal, Language::de, Language::en});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, StoreError::Kind::sqlite);
  add("ärger", "trouble");
  add("ÄRGER", "TROUBLE");

  auto gone = delete_glossary_term(*store, "nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(store_error_display(gone.error()), "not found: glossary term nope");
  ASSERT_TRUE(delete_glossary_term(*store, term.id).has_value());
}

TEST_F(GlossaryTest, ListingOrderFiltersAndSearch) {
  add("Zebra crossing", "Zebrastreifen");
  auto hot = add("apple pie", "Apfelkuchen");
  add("Übergröße", std::nullopt, GlossaryMode::keep_original);
  add("banana", "Banane");
  raw().exec("UPDATE glossary SET hit_count = 2 WHERE id = '" + hot.id + "'");

  // Case is put aside for ASCII letters, so banana comes before Zebra crossing, which plain byte
  // order would reverse. The term starting with Ü follows the ASCII ones.
  EXPECT_EQ(sources({}), (std::vector<std::string>{"apple pie", "banana", "Zebra crossing", "Übergröße"}));
  EXPECT_EQ(sources({"  ", {}, {}, {}}).size(), 4u);
  // Search lower-cases but does not fold: the query becomes "übergrösse", which is not part of
  // "übergröße". The shorter query below stops before the ß and matches.
  EXPECT_EQ(sources({"ÜBERGRÖSSE", {}, {}, {}}), std::vector<std::string>{});
  EXPECT_EQ(sources({"ÜBERGRÖ", {}, {}, {}}), std::vector<std::string>{"Übergröße"});
  // The match runs across the end of the source into the target: "apple pie" followed by
  // "Apfelkuchen" contains "pie apfel". Mode names and language codes, tried next, are not
  // searched.
  EXPECT_EQ(sources({"pie apfel", {}, {}, {}}), std::vector<std::string>{"apple pie"});
  EXPECT_EQ(sources({"keeporiginal", {}, {}, {}}), std::vector<std::string>{});
  EXPECT_EQ(sources({"de", {}, {}, {}}), std::vector<std::string>{});
  EXPECT_EQ(sources({{}, GlossaryScope::team, {}, {}}), std::vector<std::string>{});
  // Filters add up: scope and source language fit all four terms, the target language fits none.
  EXPECT_EQ(sources({{}, GlossaryScope::personal, Language::de, Language::ja}), std::vector<std::string>{});

  // Stored modes are matched with their exact case, and a single row that does not read fails the
  // whole list instead of being skipped.
  raw().exec("UPDATE glossary SET mode = 'Translate' WHERE source = 'banana'");
  auto broken = list_glossary_terms(*store, {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, StoreError::Kind::serialization);
  EXPECT_NE(broken.error().message.find("unknown variant `Translate`"), std::string::npos);
}

TEST_F(GlossaryTest, HitsAreCountedAllOrNothing) {
  auto a = add("alpha", "A");
  auto b = add("beta", "B");
  Segment first = line("1", StreamSide::them, 0);
  // Each occurrence counts: alpha gets two here and one in the second line, 3 in all, beta gets 1.
  // The id without a term is passed over without an error.
  first.glossary_hits = {{a.id, 0, 1}, {a.id, 2, 3}, {"deleted-term", 0, 1}};
  Segment second = line("2", StreamSide::me, 0);
  second.glossary_hits = {{a.id, 0, 1}, {b.id, 0, 1}};
  ASSERT_TRUE(record_glossary_hits(*store, {first, second, line("3", StreamSide::me, 0)}).has_value());
  auto terms = glossary_terms_by_ids(*store, {a.id, b.id});
  ASSERT_TRUE(terms.has_value());
  ASSERT_EQ(terms->size(), 2u);
  EXPECT_EQ((*terms)[0].hit_count, 3u);
  EXPECT_EQ((*terms)[1].hit_count, 1u);
  EXPECT_TRUE((*terms)[0].last_hit_unix_ms.has_value());
  // Both terms carry the same time: one call stamps all its hits alike.
  EXPECT_EQ((*terms)[0].last_hit_unix_ms, (*terms)[1].last_hit_unix_ms);
  EXPECT_TRUE(glossary_terms_by_ids(*store, {})->empty());

  // A failing update in the middle keeps every count as it was.
  raw().exec("CREATE TRIGGER fail_beta BEFORE UPDATE ON glossary WHEN NEW.source = 'beta' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Alpha would rise to 6 before beta is refused; 3,1 shows that its update was rolled back as
  // well.
  auto failed = record_glossary_hits(*store, {first, second});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(raw().scalar("SELECT group_concat(hit_count) FROM (SELECT hit_count FROM glossary ORDER BY source)"),
            "3,1");
}

TEST_F(GlossaryTest, ImportUpdatesTheCollidingTermAndKeepsTheRowsBeforeAFailure) {
  auto kube = add("Kube", "K8s");
  raw().exec("UPDATE glossary SET hit_count = 4, created_at = 7 WHERE id = '" + kube.id + "'");
  auto input = [](std::string source, std::optional<std::string> target,
                  GlossaryScope scope = GlossaryScope::personal) {
    GlossaryTermInput in{"ignored id", std::move(source), std::move(target), GlossaryMode::translate, scope,
                         Language::de, Language::en};
    // Tests in.target, the moved-to copy, and gives an entry without a target the one mode that
    // accepts this.
    if (!in.target) in.mode = GlossaryMode::keep_original;
    return in;
  };
  std::vector<GlossaryTermInput> inputs = {
      input("KUBE", "k"),                              // ASCII case aside: the stored term
      input("Kube", "team k", GlossaryScope::team),    // another scope: a new term
      input("ärger", "trouble"), input("ÄRGER", std::nullopt),  // other letters keep their case
  };
  // Enough rows for several transactions; the last one repeats the first.
  for (int i = 0; i < 1200; ++i) inputs.push_back(input("t" + std::to_string(i), "x"));
  inputs.push_back(input("T0", "last"));
  auto imported = import_glossary_terms(*store, inputs);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  // The result counts the inputs handled, not the rows added: 4 + 1200 + 1 = 1205 inputs, but 1204
  // new or updated terms, because T0 falls on t0.
  EXPECT_EQ(*imported, inputs.size());
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM glossary"), "1204");
  // The colliding term takes the new spelling and target but keeps its id, hit count and creation
  // time.
  EXPECT_EQ(raw().scalar("SELECT source || ' ' || target || ' ' || hit_count || ' ' || created_at FROM glossary "
                         "WHERE id = '" + kube.id + "'"),
            "KUBE k 4 7");
  EXPECT_EQ(raw().scalar("SELECT source || ' ' || target FROM glossary WHERE source = 't0' COLLATE NOCASE"), "T0 last");
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM glossary WHERE id = 'ignored id'"), "0");

  raw().exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON glossary WHEN NEW.source = 'boom' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<GlossaryTermInput> failing = {input("one", "1"), input("two", "2"), input("boom", "!"),
                                                  input("four", "4")};
  auto failed = import_glossary_terms(*store, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::sqlite);
  // Rows before the refused one stay, and the import stops there: "four" is not tried. Descending
  // order puts two before one.
  EXPECT_EQ(raw().scalar("SELECT group_concat(source) FROM (SELECT source FROM glossary WHERE source IN "
                         "('one', 'two', 'boom', 'four') ORDER BY source DESC)"),
            "two,one");
}

TEST(GlossaryRules, SessionOrderAndBlankRows) {
  auto term = [](std::string id, std::uint64_t created) {
    GlossaryTerm t;
    t.id = std::move(id);
    t.created_at_unix_ms = created;
    return t;
  };
  std::vector<std::string> ids;
  for (const auto& t : select_session_terms({term("b", 5), term("a", 5), term("ab", 5), term("z", 1)})) {
    ids.push_back(t.id);
  }
  // Oldest first, and equal times are settled by id: z was created at 1, the others at 5.
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "ab", "b"}));

  std::vector<std::vector<std::string>> rows = {{"a", "b"}, {" \u3000"}, {""}, {"", ""}, {"c"}};
  retain_glossary_entries(rows);
  // A row goes when its only cell is blank, Unicode white space included. Two empty cells are
  // still a row of two and stay.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "b"}, {"", ""}, {"c"}}));
}

}  // namespace
}  // namespace velm::store
