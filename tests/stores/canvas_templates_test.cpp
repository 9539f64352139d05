// The template read store over a real in-memory SQLite database, the section records,
// and the listing use case over one seeded store.
#include "core/stores/canvas_templates.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"
#include "core/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace hm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. The tests count on each call giving an empty store of its own.
std::shared_ptr<SqliteCanvasTemplateStore> open_store() {
  auto store = SqliteCanvasTemplateStore::open_in_memory();
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return *store;
}

// A valid published org-wide row of `org`; tests change what they need.
TemplateRow row(SqlValue org, std::string key, std::int64_t version, std::string status = "published") {
  TemplateRow r;
  r.org_id = std::move(org);
  r.template_key = key;
  r.display_name = "Name of " + key;
  r.version = version;
  r.status = std::move(status);
  r.visibility = "org-wide";
  r.underlying_type = "board";
  r.sections_json = "[]";
  return r;
}

// ASSERT is possible here because the function returns void. It leaves just this helper, so the
// calling test runs on after a failed insert.
void insert(SqliteCanvasTemplateStore& store, const TemplateRow& r) {
  auto done = store.insert_template(r);
  ASSERT_TRUE(done.has_value()) << done.error();
}

// Shortens records to texts such as `beta@3` and keeps their order, so one comparison checks which
// rows were listed, in which version and in what sequence.
std::vector<std::string> keys_of(const std::vector<CanvasTemplateRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.key + "@" + std::to_string(r.version));
  return out;
}

// Includes archived, which the default listing of the use case leaves out. Store tests pass this
// list when the status should not keep a row back.
const std::vector<TemplateStatus> all_statuses{TemplateStatus::draft, TemplateStatus::trial, TemplateStatus::published,
                                               TemplateStatus::archived};

// ---------------------------------------------------------------------------------
// Sections

TEST(SectionDefTest, ReadsAndWritesSectionsWithSortedKeysAndTheirOmissionRules) {
  struct Case {
    const char* name;
    std::string input;     // one section
    std::string expected;  // as written back
  };
  // Capacity is the one optional field written as null when absent; the others are dropped. Order
  // 4294967295 is the largest value that fits in 32 unsigned bits. The array form goes by
  // position: in the last case 3 is the order, `false` is required, the null after it is the
  // capacity and 9 is the font size, written as 9.0.
  const std::vector<Case> cases{
      {"minimal: capacity written as null", R"({"sectionId":"s1","name":"Intro","order":0,"required":true})",
       R"({"capacity":null,"name":"Intro","order":0,"required":true,"sectionId":"s1"})"},
      {"null optionals read as absent",
       R"({"sectionId":"s1","key":null,"name":"n","type":null,"aiHint":null,"order":1,"required":false,)"
       R"("capacity":null,"layout":null,"content":null,"color":null,"fontSize":null})",
       R"({"capacity":null,"name":"n","order":1,"required":false,"sectionId":"s1"})"},
      {"unknown key skipped whatever its value",
       R"({"style":{"x":[1,{"y":null}]},"sectionId":"s","name":"n","order":2,"required":true})",
       R"({"capacity":null,"name":"n","order":2,"required":true,"sectionId":"s"})"},
      {"layout keys sorted at every depth, numbers keep their kind",
       R"({"sectionId":"s","name":"n","order":0,"required":true,"layout":{"b":1,"a":{"d":-2,"c":0.5}}})",
       R"({"capacity":null,"layout":{"a":{"c":0.5,"d":-2},"b":1},"name":"n","order":0,"required":true,"sectionId":"s"})"},
      {"fontSize always a floating-point number",
       R"({"sectionId":"s","name":"n","order":0,"required":true,"fontSize":14})",
       R"({"capacity":null,"fontSize":14.0,"name":"n","order":0,"required":true,"sectionId":"s"})"},
      {"every field present",
       R"({"sectionId":"s","key":"k","name":"n","type":"text","aiHint":"h","order":4294967295,"required":true,)"
       R"("capacity":7,"layout":[1,"x"],"content":"c","color":"#fff","fontSize":12.5})",
       R"({"aiHint":"h","capacity":7,"color":"#fff","content":"c","fontSize":12.5,"key":"k","layout":[1,"x"],)"
       R"("name":"n","order":4294967295,"required":true,"sectionId":"s","type":"text"})"},
      {"array of the 12 fields in declared order", R"(["s",null,"n","t",null,3,false,null,{"z":1,"y":2},null,"red",9])",
       R"({"capacity":null,"color":"red","fontSize":9.0,"layout":{"y":2,"z":1},"name":"n","order":3,)"
       R"("required":false,"sectionId":"s","type":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The column holds an array of sections, so the single section is wrapped in brackets first.
    auto sections = parse_sections("[" + c.input + "]");
    ASSERT_TRUE(sections.has_value()) << sections.error();
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_EQ(json::write(to_json(sections->front())), c.expected);
  }
}

TEST(SectionDefTest, RefusesSectionsThatDoNotFit) {
  // Lacks `order` and `required`, so that a case can add them with the one value it wants refused.
  const std::string base = R"("sectionId":"s","name":"n")";
  struct Case {
    std::string column;
    std::string message_part;
  };
  // A fraction has the wrong type for `order`, while -1 and 4294967296 are integers outside the
  // range, hence the different messages. With several fields missing, `sectionId` is reported
  // before `order`. `Order` and `SectionId` are unknown keys because of their capitals and are
  // skipped, even with a number in `SectionId`; that case fails on the number in `key`. The two
  // arrays have 11 and 13 elements instead of 12.
  const std::vector<Case> cases{
      {R"([{"sectionId":"s","name":"n","name":"m","order":0,"required":true}])", "duplicate field `name`"},
      {R"([{"sectionId":"s","name":"n","required":true}])", "missing field `order`"},
      {R"([{"name":"n","required":true}])", "missing field `sectionId`"},
      {"[{" + base + R"(,"order":1.5,"required":true}])", "invalid type"},
      {"[{" + base + R"(,"order":-1,"required":true}])", "invalid value"},
      {"[{" + base + R"(,"order":4294967296,"required":true}])", "invalid value"},
      {"[{" + base + R"(,"order":0,"required":"true"}])", "invalid type"},
      {"[{" + base + R"(,"order":0,"required":true,"capacity":-3}])", "invalid value"},
      {"[{" + base + R"(,"order":0,"required":true,"fontSize":"big"}])", "invalid type"},
      {"[{" + base + R"(,"Order":0,"order":0,"required":true,"SectionId":1,"key":5}])", "invalid type"},
      {R"([["s",null,"n",null,null,0,true,null,null,null,null]])", "expected struct SectionDef with 12 elements"},
      {R"([["s",null,"n",null,null,0,true,null,null,null,null,null,null]])", "[0]: "},
      {R"({"sectionId":"s"})", "invalid type"},
      {"[] []", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto sections = parse_sections(c.column);
    ASSERT_FALSE(sections.has_value());
    // Compares a part of the message, since the parser may put more text around it, such as the
    // position `[0]: `.
    EXPECT_THAT(sections.error(), HasSubstr(c.message_part));
  }
}

// Nothing is trimmed or folded to lower case, and the message repeats the input as it came: `
// draft` leaves two spaces after the colon. The stored text is `team-only` with a hyphen, so the
// spelling of the enumerator is refused.
TEST(TemplateEnumTest, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_template_status("trial"), TemplateStatus::trial);
  EXPECT_EQ(parse_template_status("Published").error(), "unknown template status: Published");
  EXPECT_EQ(parse_template_status(" draft").error(), "unknown template status:  draft");
  EXPECT_EQ(parse_template_visibility("team-only"), TemplateVisibility::team_only);
  EXPECT_EQ(parse_template_visibility("team_only").error(), "unknown template visibility: team_only");
  EXPECT_EQ(parse_org_role("compliance"), OrgRole::compliance);
  EXPECT_EQ(parse_org_role("Admin").error(), "unknown org role: Admin");
}

// ---------------------------------------------------------------------------------
// Store

TEST(CanvasTemplateStoreTest, FreshStoreKnowsNothing) {
  // Finding nothing is a success with an empty value. `value()` throws if the store reports an
  // error instead, which fails the test.
  auto store = open_store();
  EXPECT_EQ(store->resolve_bearer_token("anything").value(), std::nullopt);
  EXPECT_EQ(store->find_org_membership("u", "o").value(), std::nullopt);
  EXPECT_TRUE(store->list_templates_for_org("o", all_statuses).value().empty());
  // Opening the schema again changes nothing.
  EXPECT_TRUE(store->init_schema().has_value());
}

// `insert_session` takes a token and stores its digest, while `insert_session_digest` stores its
// argument as it is. A lookup digests the presented token before comparing. Both ways of loading
// must therefore end in the same kind of key, or the session cannot be found.
TEST(CanvasTemplateStoreTest, SessionsAreKeptAndFoundByTokenDigestOnly) {
  auto store = open_store();
  ASSERT_TRUE(store->insert_session("tok-loaded", "alice", "o1").has_value());
  // A row whose key is a token itself, as a careless loader would store it.
  ASSERT_TRUE(store->insert_session_digest("tok-raw", "mallory", "o1").has_value());
  // A loader that only holds digests.
  ASSERT_TRUE(store->insert_session_digest(sha256_hex("tok-digested"), "bob", "o2").has_value());

  EXPECT_EQ(store->resolve_bearer_token("tok-loaded").value(), (PrincipalSession{"alice", "o1"}));
  EXPECT_EQ(store->resolve_bearer_token("tok-digested").value(), (PrincipalSession{"bob", "o2"}));
  // The lookup searches for the digest of `tok-raw`, but the row's key is the plain text, so the
  // two do not meet.
  EXPECT_EQ(store->resolve_bearer_token("tok-raw").value(), std::nullopt);
  // The digest itself is not a token either.
  EXPECT_EQ(store->resolve_bearer_token(sha256_hex("tok-loaded")).value(), std::nullopt);
  // Text that would change a spliced statement is just an unknown token.
  EXPECT_EQ(store->resolve_bearer_token("' OR '1'='1").value(), std::nullopt);
  EXPECT_EQ(store->resolve_bearer_token("x' UNION SELECT user_id, org_id FROM pilot_sessions --").value(),
            std::nullopt);
}

TEST(CanvasTemplateStoreTest, MembershipLookupParsesTheStoredRole) {
  auto store = open_store();
  ASSERT_TRUE(store->insert_membership("alice", "o1", "lead", "t1").has_value());
  ASSERT_TRUE(store->insert_membership("alice", "o2", "member", std::nullopt).has_value());
  ASSERT_TRUE(store->insert_membership("dave", "o1", "Admin", std::nullopt).has_value());

  // The third field is the team of this membership, not of the user: alice has t1 in o1 and none
  // in o2.
  EXPECT_EQ(store->find_org_membership("alice", "o1").value(), (OrgMembership{"alice", "o1", "t1", OrgRole::lead}));
  EXPECT_EQ(store->find_org_membership("alice", "o2").value(),
            (OrgMembership{"alice", "o2", std::nullopt, OrgRole::member}));
  EXPECT_EQ(store->find_org_membership("alice", "o3").value(), std::nullopt);
  EXPECT_EQ(store->find_org_membership("alice", "o1' OR '1'='1").value(), std::nullopt);
  // The membership exists, but its role cannot be read. This has to be an error and not an empty
  // result, because the use case answers an empty result with forbidden and an error with
  // internal.
  EXPECT_EQ(store->find_org_membership("dave", "o1").error(), "unknown org role: Admin");
  // The failed call leaves the store usable.
  EXPECT_TRUE(store->find_org_membership("alice", "o1").value().has_value());
}

TEST(CanvasTemplateStoreTest, ListsOwnAndPlatformRowsByKeyThenNewestVersion) {
  auto store = open_store();
  // The versions go in as 1, 3, 2, so the descending order in the result must come from the store
  // and not from the order of insertion.
  insert(*store, row("o1", "beta", 1));
  insert(*store, row("o1", "beta", 3));
  insert(*store, row("o1", "beta", 2));
  insert(*store, row("o1", "Zed", 1));  // binary collation: capitals first
  // Owned by an organization that nobody asks for below. It is listed for the others because its
  // platform column is 1.
  auto other_platform = row("o9", "alpha", 1);
  other_platform.platform = 1;
  insert(*store, other_platform);
  // `nullptr` stores SQL NULL as the owner. With platform 1 the row is still listed for everyone.
  auto ownerless_platform = row(nullptr, "gamma", 1);
  ownerless_platform.platform = 1;
  insert(*store, ownerless_platform);
  insert(*store, row(nullptr, "ownerless", 1));  // platform 0, no owner: nobody's
  insert(*store, row("o2", "other", 1));
  auto platform_two = row("o2", "two", 1);
  platform_two.platform = 2;  // true when read, but only `platform = 1` lists it for others
  insert(*store, platform_two);

  // `Zed` comes before `alpha` because capital letters have smaller byte values. The ownerless row
  // with platform 0 and the two rows of o2 are missing, `two` among them although its platform
  // value is not zero.
  EXPECT_EQ(keys_of(store->list_templates_for_org("o1", all_statuses).value()),
            (std::vector<std::string>{"Zed@1", "alpha@1", "beta@3", "beta@2", "beta@1", "gamma@1"}));
  auto o2 = store->list_templates_for_org("o2", all_statuses).value();
  // As the owner, o2 does see `two`, and the record reports it as a platform row. Reading the flag
  // takes any nonzero value, whereas listing for other organizations needs exactly 1.
  EXPECT_EQ(keys_of(o2), (std::vector<std::string>{"alpha@1", "gamma@1", "other@1", "two@1"}));
  EXPECT_TRUE(o2.back().platform);
  // The spliced text is compared as an ordinary organization id. It owns nothing, so just the
  // platform rows with value 1 remain.
  EXPECT_EQ(keys_of(store->list_templates_for_org("o1' OR '1'='1", all_statuses).value()),
            (std::vector<std::string>{"alpha@1", "gamma@1"}));
}

TEST(CanvasTemplateStoreTest, ReadsEveryColumnIntoTheRecord) {
  auto store = open_store();
  TemplateRow r = row("o1", "retro", 2, "trial");
  r.owner_team_id = "t1";
  // Any nonzero number reads as true; 7 shows that the test is not for 1.
  r.builtin = 7;
  r.visibility = "team-only";
  r.underlying_type = "whiteboard";
  // The spaces around the array are part of the test: whitespace outside the JSON value is
  // accepted.
  r.sections_json = R"( [{"sectionId":"a","name":"A","order":0,"required":true,"capacity":3}] )";
  r.usage_count = 42;
  r.tags_json = R"(["x","y"])";
  r.title = "T";
  r.footer = "F";
  r.prompt_text = "P";
  r.recommend_after_json = R"(["kickoff"])";
  r.size = "A3";
  r.grid_cols = 6;
  r.grid_rows = 4;
  insert(*store, r);
  insert(*store, row("o1", "plain", 1));  // every defaulted column left to the schema

  auto records = store->list_templates_for_org("o1", all_statuses).value();
  ASSERT_EQ(records.size(), 2u);
  // Fields not set here keep the initial values of the record, so the comparison also checks that
  // the schema defaults agree with them. Change one side and the other must follow.
  CanvasTemplateRecord defaults;
  defaults.org_id = "o1";
  defaults.key = "plain";
  defaults.display_name = "Name of plain";
  defaults.version = 1;
  defaults.status = TemplateStatus::published;
  defaults.underlying_type = "board";
  defaults.size = "A1";
  // `plain` was inserted last but sorts before `retro`, hence index 0.
  EXPECT_EQ(records[0], defaults);

  CanvasTemplateRecord full;
  full.org_id = "o1";
  full.owner_team_id = "t1";
  full.key = "retro";
  full.display_name = "Name of retro";
  full.version = 2;
  full.status = TemplateStatus::trial;
  full.builtin = true;
  full.visibility = TemplateVisibility::team_only;
  full.underlying_type = "whiteboard";
  SectionDef section;
  section.section_id = "a";
  section.name = "A";
  section.required = true;
  section.capacity = 3;
  full.sections = {section};
  full.usage_count = 42;
  full.tags = {"x", "y"};
  full.title = "T";
  full.footer = "F";
  full.prompt_text = "P";
  full.recommend_after = {"kickoff"};
  full.size = "A3";
  full.grid_cols = 6;
  full.grid_rows = 4;
  EXPECT_EQ(records[1], full);
}

// The columns hold signed 64-bit numbers and the record unsigned 32-bit ones. Values outside the
// target range are moved to the nearest end of it; they do not fail the listing.
TEST(CanvasTemplateStoreTest, FitsStoredNumbersIntoTheirRanges) {
  struct Case {
    const char* name;
    std::int64_t stored;
    std::uint32_t version, usage_count, grid_cols;
    bool flags;  // builtin and platform, both stored as `stored`
  };
  // Version and grid sizes have a lower end of 1, the usage count has 0. So -5 gives 1, 0 and 1,
  // and still true for the flags, as it is not zero. 4294967297 is 2^32 + 1 and would wrap to 1 if
  // merely cut to 32 bits; it must give 4294967295.
  const std::vector<Case> cases{
      {"zero", 0, 1, 0, 1, false},
      {"negative", -5, 1, 0, 1, true},
      {"ordinary", 7, 7, 7, 7, true},
      {"top of the range", 4294967295, 4294967295u, 4294967295u, 4294967295u, true},
      {"beyond the range saturates, never wraps", 4294967297, 4294967295u, 4294967295u, 4294967295u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since the same organization and key are used again and exactly
    // one record is expected.
    auto store = open_store();
    TemplateRow r = row("o1", "k", c.stored);
    r.usage_count = c.stored;
    r.grid_cols = c.stored;
    r.grid_rows = c.stored;
    r.builtin = c.stored;
    // For values such as 7 the platform rule of the listing does not apply. The row is found all
    // the same because o1 owns it.
    r.platform = c.stored;
    insert(*store, r);
    auto records = store->list_templates_for_org("o1", all_statuses).value();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version, c.version);
    EXPECT_EQ(records[0].usage_count, c.usage_count);
    EXPECT_EQ(records[0].grid_cols, c.grid_cols);
    // Both grid sizes follow the same rule, so the rows are checked against the expected columns.
    EXPECT_EQ(records[0].grid_rows, c.grid_cols);
    EXPECT_EQ(records[0].builtin, c.flags);
    EXPECT_EQ(records[0].platform, c.flags);
  }
}

// One unreadable row makes the call return an error instead of the remaining rows, so a caller
// cannot mistake a shortened list for the full one.
TEST(CanvasTemplateStoreTest, ARequestedRowThatDoesNotFitFailsTheWholeListing) {
  struct Case {
    const char* name;
    std::function<void(TemplateRow&)> spoil;
    std::string message_start;
    // Column storage is checked on every row, before the status decides whether the
    // row is wanted; content is parsed only for wanted rows.
    bool fails_when_not_requested;
  };
  const std::string decode = "decode template row failed: ";
  // SQLite can keep a value of another storage class in a column, so the wrong types reach the
  // reader and are refused there. The later cases hold proper text with wrong content: `[1]` is
  // valid JSON but not a list of strings, and `["a"] x` has text after the array.
  const std::vector<Case> cases{
      {"text column holding a blob", [](TemplateRow& r) { r.display_name = SqlValue::blob("x"); }, decode, true},
      {"integer column holding text", [](TemplateRow& r) { r.version = "abc"; }, decode, true},
      {"integer column holding a real", [](TemplateRow& r) { r.usage_count = 1.5; }, decode, true},
      {"optional text holding a blob", [](TemplateRow& r) { r.owner_team_id = SqlValue::blob("t"); }, decode, true},
      {"text that is not UTF-8", [](TemplateRow& r) { r.title = std::string("\xff\xfe"); }, decode, true},
      {"visibility", [](TemplateRow& r) { r.visibility = "Org-wide"; }, "unknown template visibility: Org-wide", false},
      {"sections not JSON", [](TemplateRow& r) { r.sections_json = "{not json"; },
       "parse sections_json failed: ", false},
      {"sections with a bad section", [](TemplateRow& r) { r.sections_json = R"([{"sectionId":"s"}])"; },
       "parse sections_json failed: ", false},
      {"tags not strings", [](TemplateRow& r) { r.tags_json = "[1]"; }, "parse tags_json failed: ", false},
      {"recommend-after with trailing text", [](TemplateRow& r) { r.recommend_after_json = R"(["a"] x)"; },
       "parse recommend_after_json failed: ", false},
  };
  const std::vector<TemplateStatus> published{TemplateStatus::published};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open_store();
    // Sorts before `b-bad`, so a good row comes first in key order and the error must still
    // replace the whole result.
    insert(*store, row("o1", "a-good", 1));
    // A draft, so that the request for published rows further down does not ask for it.
    TemplateRow bad = row("o1", "b-bad", 1, "draft");
    c.spoil(bad);
    insert(*store, bad);
    auto listed = store->list_templates_for_org("o1", all_statuses);
    ASSERT_FALSE(listed.has_value());
    EXPECT_THAT(listed.error(), StartsWith(c.message_start));
    // The failed call leaves the store working.
    auto unrequested = store->list_templates_for_org("o1", published);
    // Shows the two stages of reading. A wrong storage class fails even this request, which does
    // not want the row. Wrong content is never looked at, and the good row is listed alone.
    if (c.fails_when_not_requested) {
      ASSERT_FALSE(unrequested.has_value());
      EXPECT_THAT(unrequested.error(), StartsWith(c.message_start));
    } else {
      ASSERT_TRUE(unrequested.has_value()) << unrequested.error();
      EXPECT_EQ(keys_of(*unrequested), std::vector<std::string>{"a-good@1"});
    }
  }
}

TEST(CanvasTemplateStoreTest, UnrequestedRowsAreSkippedBeforeTheirContentIsParsed) {
  auto store = open_store();
  TemplateRow archived = row("o1", "old", 1, "archived");
  archived.sections_json = "not json at all";
  archived.visibility = "nobody";
  insert(*store, archived);
  // A status text that matches nothing is passed over like any unwanted status and is not reported
  // as unknown. Its broken tags would fail the listing if they were parsed.
  TemplateRow odd = row("o1", "odd", 1, "Published");  // no requested status matches it
  odd.tags_json = "{";
  insert(*store, odd);
  insert(*store, row("o1", "ok", 1));

  const std::vector<TemplateStatus> published{TemplateStatus::published};
  EXPECT_EQ(keys_of(store->list_templates_for_org("o1", published).value()), std::vector<std::string>{"ok@1"});
  // Asking for the archived row makes its content count. Its sections are unreadable too, but the
  // visibility is reported, so that is checked first.
  EXPECT_THAT(store->list_templates_for_org("o1", std::vector{TemplateStatus::archived}).error(),
              StartsWith("unknown template visibility: nobody"));
  // No requested status means no rows, and not a listing without a status filter.
  EXPECT_TRUE(store->list_templates_for_org("o1", {}).value().empty());
}

// ---------------------------------------------------------------------------------
// Listing use case

TEST(StatusesForTest, CombinesFilterAndBindingFlag) {
  using F = ListTemplatesFilter;
  using S = TemplateStatus;
  struct Case {
    std::optional<F> filter;
    std::optional<bool> for_binding;
    std::vector<S> expected;
  };
  // The filter picks a set and a true flag keeps just published out of it. No filter and `all`
  // both mean draft, trial and published; archived has to be asked for by name. Draft or archived
  // together with the flag leaves an empty set. A false flag acts like an absent one.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {S::draft, S::trial, S::published}},
      {std::nullopt, false, {S::draft, S::trial, S::published}},
      {std::nullopt, true, {S::published}},
      {F::all, std::nullopt, {S::draft, S::trial, S::published}},
      {F::all, true, {S::published}},
      {F::published, false, {S::published}},
      {F::published, true, {S::published}},
      {F::draft, std::nullopt, {S::draft}},
      {F::draft, true, {}},
      {F::archived, false, {S::archived}},
      {F::archived, true, {}},
  };
  for (const auto& c : cases) {
    // In the trace, -1 stands for an absent value, since the enumerators and flags are printed as
    // numbers.
    SCOPED_TRACE(testing::Message() << "filter " << (c.filter ? static_cast<int>(*c.filter) : -1) << " binding "
                                    << (c.for_binding ? static_cast<int>(*c.for_binding) : -1));
    EXPECT_EQ(statuses_for(c.filter, c.for_binding), c.expected);
  }
}

// Passes calls to the real store, counts them, and can fail one kind.
class ObservedPort : public CanvasTemplateReadPort {
 public:
  explicit ObservedPort(std::shared_ptr<CanvasTemplateReadPort> inner) : inner_(std::move(inner)) {}
  std::atomic<int> resolves{0}, memberships{0}, listings{0};
  // When set, resolving returns an error without reaching the real store. The call is still
  // counted, because the counter goes up first.
  bool fail_resolve = false;

  std::expected<std::optional<PrincipalSession>, std::string> resolve_bearer_token(std::string_view token) override {
    ++resolves;
    if (fail_resolve) return std::unexpected("sqlite lock poisoned");
    return inner_->resolve_bearer_token(token);
  }
  std::expected<std::optional<OrgMembership>, std::string> find_org_membership(std::string_view user_id,
                                                                               std::string_view org_id) override {
    ++memberships;
    return inner_->find_org_membership(user_id, org_id);
  }
  std::expected<std::vector<CanvasTemplateRecord>, std::string> list_templates_for_org(
      std::string_view org_id, std::span<const TemplateStatus> statuses) override {
    ++listings;
    return inner_->list_templates_for_org(org_id, statuses);
  }

 private:
  std::shared_ptr<CanvasTemplateReadPort> inner_;
};

// `SetUp` runs before each test, so each one starts with a newly filled store and with counters at
// zero.
class ListTemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store();
    auto& s = *store_;
    ASSERT_TRUE(s.insert_session("tok-alice", "alice", "o1").has_value());
    ASSERT_TRUE(s.insert_session("tok-bob", "bob", "o1").has_value());
    ASSERT_TRUE(s.insert_session("tok-dave", "dave", "o1").has_value());
    // Stores the plain token where a digest belongs. Presenting `tok-raw` must not open alice's
    // session.
    ASSERT_TRUE(s.insert_session_digest("tok-raw", "alice", "o1").has_value());
    ASSERT_TRUE(s.insert_membership("alice", "o1", "lead", "t1").has_value());
    ASSERT_TRUE(s.insert_membership("alice", "o2", "member", std::nullopt).has_value());  // not her session's org
    ASSERT_TRUE(s.insert_membership("alice", "o3", "member", "t1").has_value());
    ASSERT_TRUE(s.insert_membership("bob", "o1", "member", std::nullopt).has_value());
    // A role that cannot be parsed, so dave gets an internal error and not a refusal as a
    // non-member.
    ASSERT_TRUE(s.insert_membership("dave", "o1", "Admin", std::nullopt).has_value());

    // One key in four versions, each with its own status, so the listed version number tells which
    // statuses were asked for: 3 is draft, 2 trial, 1 published and 4 archived.
    insert(s, row("o1", "board", 1, "published"));
    insert(s, row("o1", "board", 3, "draft"));
    insert(s, row("o1", "board", 2, "trial"));
    insert(s, row("o1", "board", 4, "archived"));
    auto team1 = row("o1", "t1-only", 1);
    team1.visibility = "team-only";
    team1.owner_team_id = "t1";
    insert(s, team1);
    auto team2 = row("o1", "t2-only", 1);
    team2.visibility = "team-only";
    team2.owner_team_id = "t2";
    insert(s, team2);
    // A team-only row without a team. Bob has no team either and still must not see it: two absent
    // teams do not count as the same team.
    auto no_team = row("o1", "teamless", 1);
    no_team.visibility = "team-only";
    insert(s, no_team);
    auto platform = row("o9", "platform", 5);
    platform.platform = 1;
    insert(s, platform);
    insert(s, row("o2", "o2-only", 1, "draft"));
    // o3: a draft that reads fine and an archived row whose sections cannot be read.
    insert(s, row("o3", "fine", 1, "draft"));
    // Archived, so the default listing of o3 works. It fails only when archived rows are
    // requested.
    auto broken = row("o3", "broken", 1, "archived");
    broken.sections_json = "[{";
    insert(s, broken);

    port_ = std::make_shared<ObservedPort>(store_);
  }

  std::shared_ptr<SqliteCanvasTemplateStore> store_;
  std::shared_ptr<ObservedPort> port_;
};

// The checks run in a fixed order: token present, token known, query, membership, listing. Cases
// with two faults pin it, since the answer must name the earlier one.
TEST_F(ListTemplatesTest, AnswersEveryCheckInOrder) {
  using K = TemplateApiError::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> token;
    QueryMap query;
    // Success: the listed key@version in order. Failure: kind, code, message.
    std::vector<std::string> listed;
    // No kind means that success is expected. The initial values let successful cases end after
    // `listed`, and internal ones after the kind.
    std::optional<K> kind = std::nullopt;
    std::string code = "";
    std::string message = "";
  };
  const std::string required = "Bearer authorization token is required";
  const std::string invalid = "Invalid or expired bearer token";
  const std::string bad = "INVALID_QUERY_PARAMETER";
  // The second unexpected-key case has three faults, a bad filter, a wrongly spelled `OrgId` and
  // no `orgId`, and the unknown key wins. `trial` is a template status but not a filter value.
  // Token and `orgId` are trimmed, the filter is not. Alice's team in o1 shows her `t1-only`,
  // while bob, without a team, gets the same list minus that row. In o2 she lists templates
  // although her session names o1.
  const std::vector<Case> cases{
      {"no token, bad query", std::nullopt, {{"x", "1"}}, {}, K::unauthenticated, "UNAUTHENTICATED", required},
      {"empty token", "", {{"orgId", "o1"}}, {}, K::unauthenticated, "UNAUTHENTICATED", required},
      {"blank token", " \t ", {{"orgId", "o1"}}, {}, K::unauthenticated, "UNAUTHENTICATED", required},
      {"unknown token, bad query", "tok-nobody", {{"x", "1"}}, {}, K::unauthenticated, "UNAUTHENTICATED", invalid},
      {"token stored raw", "tok-raw", {{"orgId", "o1"}}, {}, K::unauthenticated, "UNAUTHENTICATED", invalid},
      {"unexpected key first",
       "tok-alice",
       {{"orgId", "o1"}, {"x", "1"}},
       {},
       K::bad_request,
       bad,
       "unexpected query parameter: x"},
      {"unexpected key before missing orgId",
       "tok-alice",
       {{"filter", "nope"}, {"OrgId", "o1"}},
       {},
       K::bad_request,
       bad,
       "unexpected query parameter: OrgId"},
      {"no orgId", "tok-alice", {}, {}, K::bad_request, bad, "orgId is required"},
      {"blank orgId", "tok-alice", {{"orgId", "  "}}, {}, K::bad_request, bad, "orgId is required"},
      {"filter case",
       "tok-alice",
       {{"orgId", "o1"}, {"filter", "Published"}},
       {},
       K::bad_request,
       bad,
       "invalid filter value: Published"},
      {"filter trial",
       "tok-alice",
       {{"orgId", "o1"}, {"filter", "trial"}},
       {},
       K::bad_request,
       bad,
       "invalid filter value: trial"},
      {"filter not trimmed",
       "tok-alice",
       {{"orgId", "o1"}, {"filter", " all"}},
       {},
       K::bad_request,
       bad,
       "invalid filter value:  all"},
      {"forBinding 1",
       "tok-alice",
       {{"orgId", "o1"}, {"forBinding", "1"}},
       {},
       K::bad_request,
       bad,
       "forBinding must be literal \"true\" or \"false\", got: 1"},
      {"not a member",
       "tok-bob",
       {{"orgId", "o2"}},
       {},
       K::forbidden,
       "NO_ORG_MEMBERSHIP",
       "Requester is not a member of the requested organization"},
      {"unreadable role", "tok-dave", {{"orgId", "o1"}}, {}, K::internal},
      {"default statuses, team t1",
       "tok-alice",
       {{"orgId", "o1"}},
       {"board@3", "board@2", "board@1", "platform@5", "t1-only@1"}},
      {"trimmed token and orgId",
       "  tok-alice\t",
       {{"orgId", " o1 "}},
       {"board@3", "board@2", "board@1", "platform@5", "t1-only@1"}},
      {"member without a team", "tok-bob", {{"orgId", "o1"}}, {"board@3", "board@2", "board@1", "platform@5"}},
      {"all",
       "tok-alice",
       {{"orgId", "o1"}, {"filter", "all"}, {"forBinding", "false"}},
       {"board@3", "board@2", "board@1", "platform@5", "t1-only@1"}},
      {"published", "tok-alice", {{"orgId", "o1"}, {"filter", "published"}}, {"board@1", "platform@5", "t1-only@1"}},
      {"for binding", "tok-bob", {{"orgId", "o1"}, {"forBinding", "true"}}, {"board@1", "platform@5"}},
      {"draft", "tok-alice", {{"orgId", "o1"}, {"filter", "draft"}}, {"board@3"}},
      {"archived", "tok-alice", {{"orgId", "o1"}, {"filter", "archived"}}, {"board@4"}},
      {"another org of the user", "tok-alice", {{"orgId", "o2"}}, {"o2-only@1", "platform@5"}},
      {"broken row not requested", "tok-alice", {{"orgId", "o3"}}, {"fine@1", "platform@5"}},
      {"broken row requested", "tok-alice", {{"orgId", "o3"}, {"filter", "archived"}}, {}, K::internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = execute_list_templates(*port_, c.token, c.query);
    if (!c.kind) {
      // Must stop on failure, because the result is dereferenced right after it.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      std::vector<std::string> listed;
      for (const auto& l : result->templates) listed.push_back(l.key + "@" + std::to_string(l.version));
      EXPECT_EQ(listed, c.listed);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
    if (*c.kind == K::internal) continue;  // its message is never answered
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(ListTemplatesTest, AsksTheStoreOnlyAsFarAsNeeded) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    QueryMap query;
    int resolves, memberships, listings;
  };
  // The numbers show where a request ends. A bad query still costs one resolve, as the token is
  // looked up before the query is checked. A draft filter with the binding flag yields no
  // statuses: membership is still asked, but the listing call is left out.
  const std::vector<Case> cases{
      {"no token", std::nullopt, {{"orgId", "o1"}}, 0, 0, 0},
      {"unknown token", "tok-nobody", {{"orgId", "o1"}}, 1, 0, 0},
      {"bad query", "tok-alice", {{"orgId", ""}}, 1, 0, 0},
      {"not a member", "tok-bob", {{"orgId", "o2"}}, 1, 1, 0},
      {"nothing to list", "tok-alice", {{"orgId", "o1"}, {"filter", "draft"}, {"forBinding", "true"}}, 1, 1, 0},
      {"listing", "tok-alice", {{"orgId", "o1"}}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A port of its own for each case, so the counts start at zero over the shared store.
    auto port = std::make_shared<ObservedPort>(store_);
    auto result = execute_list_templates(*port, c.token, c.query);
    EXPECT_EQ(port->resolves, c.resolves);
    EXPECT_EQ(port->memberships, c.memberships);
    EXPECT_EQ(port->listings, c.listings);
    // Reached with a successful result just by the nothing-to-list case; the other cases without a
    // listing call end in an error.
    if (c.listings == 0 && result) {
      EXPECT_TRUE(result->templates.empty());
    }
  }
  // A store that cannot answer is not the same as an unknown token. The result must be internal
  // and not unauthenticated, and no membership may be looked up afterwards.
  auto failing = std::make_shared<ObservedPort>(store_);
  failing->fail_resolve = true;
  auto result = execute_list_templates(*failing, "tok-alice", {{"orgId", "o1"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TemplateApiError::Kind::internal);
  EXPECT_EQ(failing->memberships, 0);
}

}  // namespace
}  // namespace hm
