// The glossary: listing, editing, deleting and the CSV import. Every change
// reaches a running session through the engine's glossary reload before the
// reply.
#include "../glossary_csv.h"
#include "../history_json.h"
#include "store_step.h"
#include "support.h"

namespace velm::commands {

namespace {

// Position carries the meaning: read_enum gets only the texts and the enum type, so this order
// must follow the enumerators of store::GlossaryMode, and kScopes those of store::GlossaryScope.
constexpr std::array<std::string_view, 2> kModes = {"translate", "keepOriginal"};
constexpr std::array<std::string_view, 2> kScopes = {"team", "personal"};

// The field template takes a reader of one JSON value, so the text table has to be bound in a
// function of its own; read_scope does the same.
json::ReadResult<store::GlossaryMode> read_mode(const boost::json::value& v) {
  return json::read_enum<store::GlossaryMode>(v, kModes);
}
json::ReadResult<store::GlossaryScope> read_scope(const boost::json::value& v) {
  return json::read_enum<store::GlossaryScope>(v, kScopes);
}

// All four filters may be left out, so an empty request object is a valid query. A filter that is
// missing keeps the default of a fresh GlossaryQuery.
json::ReadResult<store::GlossaryQuery> read_query(const boost::json::value& v) {
  store::GlossaryQuery q;
  using json::field;
  using json::optional_of;
  using json::Presence;
  auto read = json::read_record(v, "GlossaryQuery",
                                {field<optional_of<json::read_string>>("search", q.search, Presence::optional),
                                 field<optional_of<read_scope>>("scope", q.scope, Presence::optional),
                                 field<optional_of<deserialize_language>>("sourceLang", q.source_lang, Presence::optional),
                                 field<optional_of<deserialize_language>>("targetLang", q.target_lang, Presence::optional)});
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// The id is optional because one command serves new and existing terms. The target is optional
// too, and this reader does not compare it with the mode; a term without a target passes on to the
// store as it is.
json::ReadResult<store::GlossaryTermInput> read_term_input(const boost::json::value& v) {
  store::GlossaryTermInput t;
  using json::field;
  using json::optional_of;
  using json::Presence;
  auto read = json::read_record(v, "GlossaryTermInput",
                                {field<optional_of<json::read_string>>("id", t.id, Presence::optional),
                                 field<json::read_string>("source", t.source),
                                 field<optional_of<json::read_string>>("target", t.target, Presence::optional),
                                 field<read_mode>("mode", t.mode), field<read_scope>("scope", t.scope),
                                 field<deserialize_language>("sourceLang", t.source_lang),
                                 field<deserialize_language>("targetLang", t.target_lang)});
  if (!read) return std::unexpected(std::move(read.error()));
  return t;
}

// Languages and scope come once with the request and so hold for the whole CSV text, not for
// single rows.
json::ReadResult<GlossaryImport> read_import(const boost::json::value& v) {
  GlossaryImport r;
  using json::field;
  auto read = json::read_record(v, "ImportGlossaryRequest",
                                {field<json::read_string>("csv", r.csv), field<deserialize_language>("sourceLang", r.source_lang),
                                 field<deserialize_language>("targetLang", r.target_lang), field<read_scope>("scope", r.scope)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

runtime::Async<Reply> list_glossary(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(query, call.arg<read_query>("request"));
  // The job owns a store pointer and a copy of the query, so it needs nothing from this frame
  // while it runs. Listing changes nothing, hence no glossary reload.
  auto job = [store = engine->store(), query] { return store::list_glossary_terms(*store, query); };
  auto terms = co_await store_step(std::move(job));
  co_return reply_with(terms, [](std::string& out, const std::vector<store::GlossaryTerm>& list) {
    out = json_array(list, write_glossary_term);
  });
}

runtime::Async<Reply> upsert_glossary_term(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(input, call.arg<read_term_input>("request"));
  auto job = [store = engine->store(), input] { return store::upsert_glossary_term(*store, input); };
  auto term = co_await store_step(std::move(job));
  // Reloads only after a successful write; a failed one leaves the running session's glossary
  // alone, and reply_with answers the error. The reload is awaited, so a reply with the term means
  // that it has finished.
  if (term) co_await engine->reload_glossary();
  co_return reply_with(term, write_glossary_term);
}

runtime::Async<Reply> delete_glossary_term(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(id, call.arg<json::read_string>("id"));
  auto job = [store = engine->store(), id] { return store::delete_glossary_term(*store, id); };
  auto deleted = co_await store_step(std::move(job));
  // Handled by hand, as there is no value to write on success. Returning here also skips the
  // reload when nothing was deleted.
  if (!deleted) co_return std::unexpected(reject(deleted.error()));
  co_await engine->reload_glossary();
  co_return reply_null();
}

runtime::Async<Reply> import_csv(Call call) {
  VELM_CO_TAKE(engine, take_engine(call));
  VELM_CO_TAKE(request, call.arg<read_import>("request"));
  // The request is moved, not copied, because it holds the whole CSV text; it must not be used
  // after this line.
  auto job = [store = engine->store(), request = std::move(request)] { return import_glossary_csv(*store, request); };
  auto result = co_await store_step(std::move(job));
  // One reload covers the whole import. It depends on the import succeeding, not on the counts: a
  // result with imported 0 and skipped 5 still reloads.
  if (result) co_await engine->reload_glossary();
  co_return reply_with(result, [](std::string& out, const ImportResult& r) {
    json::ObjectWriter object(out);
    object.u64("imported", r.imported);
    object.u64("skipped", r.skipped);
    object.close();
  });
}

}  // namespace

void register_glossary_commands(CommandTable& table) {
  table.task("list_glossary", list_glossary);
  table.task("upsert_glossary_term", upsert_glossary_term);
  table.task("delete_glossary_term", delete_glossary_term);
  // The handler is called import_csv because import_glossary_csv is already the function its job
  // calls; the command keeps the longer name.
  table.task("import_glossary_csv", import_csv);
}

}  // namespace velm::commands
