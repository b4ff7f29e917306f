// The local-development graph end to end: jobs inserted by SQL, the poller with the graph that
// start-up assembles, the rows that come out.

#include "lib/h3/h3.hpp"
#include "src/pipeline/assembly.hpp"
#include "src/pipeline/job_payload.hpp"
#include "tests/pipeline/poller_fixture.hpp"

namespace zv::pipeline_test {
namespace {

using namespace pipeline;

// Id of the hobby "Chess" in the seed data, so a test that posts to it needs a database created
// with seed = true.
constexpr const char* kChess = "9f08de4c-bcc5-5d77-9256-0a051cfb5f6e";
constexpr const char* kJob = "5a0c1b52-7d2e-4c36-9a5c-3d2b9e0f4a11";
// The id follows from the job id alone. Tests can therefore name the listing before the run, and a
// second run of the same job collides with the first listing.
constexpr const char* kListing = "cba85e04-c8f1-5c3e-ace2-310b2a8618d4";  // uuid5(OID, kJob)

FinalAddOfferMsg post(std::string job_id, HobbyChoice hobby, double lat = 52.52, double lng = 13.405) {
  return sample_post(std::move(job_id), std::move(hobby), Title{"Evening games"}, lat, lng);
}

// Inserts the author on construction, so the user named by the sample posts exists before the
// first job is run.
struct LocalGraph : PollerFixture {
  explicit LocalGraph(const pg_test::TestDatabase& db) : PollerFixture(db) {
    insert_post_author(db);
  }
  // Each call assembles a new graph and new tasks over the shared pool. The fixture's light JSON
  // reader is replaced by the one that decodes the complete message, so these tests also cover the
  // decoding.
  JobsPollerSetup local_setup(config::JobQueueConfig queue = test_queue_config()) {
    auto s = setup(build_local_dev_graph(CommonTasks::create(pg.pool)), queue);
    s.read_payload = final_add_offer_msg_reader();
    return s;
  }
  // This overload hides the one in the base, so the call has to be qualified; unqualified lookup
  // would stop at this function.
  void enqueue(const FinalAddOfferMsg& m) { PollerFixture::enqueue(final_add_offer_msg_to_value(m)); }
  // Done means that the jobs table is empty, which holds for published jobs and for those moved to
  // moderation alike. The tests have to check which of the two happened. False means the time
  // limit passed with jobs still queued.
  bool run_queue(config::JobQueueConfig queue = test_queue_config()) {
    return run_until(local_setup(queue), [&] { return count("jobs") == "0"; });
  }
};

TEST(LocalGraphPg, AnExistingHobbyPostBecomesOneListingWithItsCellsAndTags) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  log::ScopedCapture capture("info");
  LocalGraph f(db);
  auto m = post(kJob, HobbyId{kChess});
  // Six entries leave two tags. The three spellings of "openings" fold into the first one,
  // trimmed; the blank entry and the script element disappear; the last keeps its bold markup and
  // has its ampersand escaped.
  m.step_session.step2_data.tags = {NewTag{"  Openings "}, NewTag{"openings"}, NewTag{"OPENINGS"}, NewTag{" \t "},
                                    NewTag{"<script>x</script>"}, NewTag{"Blitz & <b>bullet</b>"}};
  f.enqueue(m);
  ASSERT_TRUE(f.run_queue());

  EXPECT_EQ(f.count("graph_flow_sessions"), "0");
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
  // One string covers the whole table: a second listing would show up after a semicolon. The
  // coalesce calls are needed because concatenating a null makes the entire result null. Region is
  // null for the sample post and prints as "-", while the image is an empty string and not null.
  EXPECT_EQ(db.scalar("SELECT string_agg(id::text || ' ' || hobby_id::text || ' ' || language_code || ' ' || title || "
                      "' ' || coalesce(city, '-') || ' ' || coalesce(region, '-') || ' ' || (offer_image = '')::text || "
                      "' ' || (parent_listing_id IS NULL)::text, ';') FROM noncommercial_listing"),
            fmt::format("{} {} en Evening games Berlin - true true", kListing, kChess));
  const auto cells = db.query("SELECT unnest(h3_indexes)::text FROM noncommercial_listing");
  // One cell for each resolution from 3 to 8 makes six.
  ASSERT_EQ(cells.size(), 6u);
  // The array is stored from coarse to fine, so resolution 3 is row 0 and resolution 8 is row 5.
  for (int res = 3; res <= 8; ++res) {
    // The text is parsed as a signed number because PostgreSQL has no unsigned 64-bit integer. The
    // top bit of an H3 index is zero, so the conversion loses nothing.
    const auto cell = static_cast<std::uint64_t>(std::stoll(*cells[res - 3][0]));
    EXPECT_EQ(h3::get_resolution(cell), res);
    EXPECT_EQ(cell, *h3::lat_lng_to_cell(52.52, 13.405, res));
  }
  EXPECT_EQ(db.scalar("SELECT string_agg(t.name, '|' ORDER BY t.name) FROM u_hobby_tag t JOIN "
                      "noncommercial_listing_u_hobby_tag l ON l.u_hobby_tag_id = t.id"),
            "Blitz &amp; <b>bullet</b>|Openings");
  // New tags are stored under the language of the post and the hobby it chose.
  EXPECT_EQ(f.count("u_hobby_tag WHERE language_code = 'en' AND hobby_id = '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e'"), "2");
  EXPECT_TRUE(capture.sink().contains(fmt::format("Successfully created offer {} for job {} with hobby {}", kListing, kJob, kChess)));

  // The same job again meets its own listing and writes nothing.
  capture.sink().clear();
  // The same job id gives the same listing id, so the insert hits the unique constraint. That
  // counts as work already done: the job leaves the queue, and listing and tag links stay as they
  // were.
  f.enqueue(m);
  ASSERT_TRUE(f.run_queue());
  EXPECT_TRUE(capture.sink().contains(fmt::format("Offer already exists (unique violation) for job {} offer_id {}", kJob, kListing)));
  EXPECT_EQ(f.count("noncommercial_listing"), "1");
  EXPECT_EQ(f.count("noncommercial_listing_u_hobby_tag"), "2");
  EXPECT_EQ(f.count("graph_flow_sessions"), "0");
}

// The limits are inclusive. Latitude 90.000001 lies just past the end and goes to moderation,
// while 90 and -180 lie exactly on the edge and are published.
TEST(LocalGraphPg, APointOutsideTheRangesIsRecordedAsAnH3Failure) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  log::ScopedCapture capture("info");
  LocalGraph f(db);
  f.enqueue(post(kJob, HobbyId{kChess}, 90.000001, 0));
  // A job id need not be a UUID to be published; the listing id is derived from its text.
  f.enqueue(post("edge-of-the-world", HobbyId{kChess}, 90, -180));
  ASSERT_TRUE(f.run_queue());
  // The moderation row keeps the payload beside the reason, so the rejected post can still be read
  // from it.
  EXPECT_EQ(db.scalar("SELECT job_id::text || ' ' || reason || ' ' || (payload->>'job_id') FROM moderation_failed_offers"),
            fmt::format("{} H3 index generation failed {}", kJob, kJob));
  EXPECT_EQ(db.scalar("SELECT string_agg(latitude::text || ',' || longitude::text, ';') FROM noncommercial_listing"),
            "90,-180");
  // The level has to match as well as the text, so the records are walked one by one. The |= keeps
  // a hit when later records do not match.
  bool logged = false;
  for (const auto& r : capture.sink().records()) {
    logged |= r.level == log::Level::error &&
              r.message == fmt::format("OFFER_H3_GENERATION_FAILED job_id={} offer_id={} hobby_id={} lat=90.000001 "
                                       "lon=0 error=Invalid coordinates: latitude must be in [-90, 90], longitude "
                                       "must be in [-180, 180]",
                                       kJob, kListing, kChess);
  }
  EXPECT_TRUE(logged);
  // A job that fails for good leaves the queue too, instead of being claimed again.
  EXPECT_EQ(f.count("jobs"), "0");
}

TEST(LocalGraphPg, AProposedHobbyIsCreatedWithItsNameAndCarriesTheListing) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  LocalGraph f(db);
  f.enqueue(post(kJob, OwnHobby{"Kite surfing", "es"}));
  ASSERT_TRUE(f.run_queue());
  // The id of the new hobby is made during the run, so it is read back from the listing and then
  // used to find the name. The count of 1 is the use by this post.
  const auto hobby = db.scalar("SELECT hobby_id::text FROM noncommercial_listing");
  EXPECT_EQ(db.scalar(fmt::format("SELECT language_code || ' ' || name || ' ' || usage_count FROM hobby_translation "
                                  "WHERE hobby_id = '{}'",
                                  hobby)),
            "es Kite surfing 1");
  EXPECT_EQ(f.count(fmt::format("hobby WHERE id = '{}'", hobby)), "1");
  // The listing's language is the post's ("en" in local development), not the name's.
  EXPECT_EQ(db.scalar("SELECT language_code FROM noncommercial_listing"), "en");
}

TEST(LocalGraphPg, AProposedNameThatExistsAttachesToItsHobbyAndCountsTheUse) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  LocalGraph f(db);
  // The number of seeded hobbies is not written into the test; the check below compares with this
  // count instead.
  const auto hobbies_before = f.count("hobby");
  f.enqueue(post(kJob, OwnHobby{"Chess", "en"}));
  f.enqueue(post("lower-case-is-another-name", OwnHobby{"chess", "en"}));
  ASSERT_TRUE(f.run_queue());
  EXPECT_EQ(db.scalar("SELECT usage_count FROM hobby_translation WHERE name = 'Chess' AND language_code = 'en'"), "1");
  // Only the post that typed "Chess" exactly belongs to the seeded hobby; names are compared with
  // their case.
  EXPECT_EQ(f.count(fmt::format("noncommercial_listing WHERE hobby_id = '{}'", kChess)), "1");
  // Not an exact match: "chess" became a hobby of its own.
  EXPECT_EQ(std::stoi(f.count("hobby")), std::stoi(hobbies_before) + 1);
  EXPECT_EQ(f.count("hobby_translation WHERE name = 'chess'"), "1");
}

// What counts is whether the tag belongs to the hobby of the post, not its language. A tag that
// fails this is left out, and the post is still published.
TEST(LocalGraphPg, AnExistingTagOfTheHobbyIsLinkedInAnyLanguageAndAForeignOneIsDropped) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  log::ScopedCapture capture("info");
  LocalGraph f(db);
  constexpr const char* kFootball = "53d70c9d-b139-5b95-9b1f-01adccc8744d";
  constexpr const char* kForeignTag = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  constexpr const char* kUkrainianTag = "b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  constexpr const char* kNoTag = "c1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  // Values go in by column position: id, hobby, language, name. "Offside" belongs to football and
  // the Ukrainian tag to chess.
  db.exec(fmt::format("INSERT INTO u_hobby_tag VALUES ('{}', '{}', 'en', 'Offside'), ('{}', '{}', 'uk', 'Дебюти')",
                      kForeignTag, kFootball, kUkrainianTag, kChess));
  auto m = post(kJob, HobbyId{kChess});
  // In order: a new name, a tag of another hobby, a Ukrainian tag of the right hobby on an English
  // post, and an id without a row. The first and third are linked, the other two dropped with the
  // same message.
  m.step_session.step2_data.tags = {NewTag{"Endgames"}, ExistingTagId{*db::Uuid::parse(kForeignTag)},
                                    ExistingTagId{*db::Uuid::parse(kUkrainianTag)},
                                    ExistingTagId{*db::Uuid::parse(kNoTag)}};
  f.enqueue(m);
  ASSERT_TRUE(f.run_queue());
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
  EXPECT_EQ(f.count("noncommercial_listing"), "1");
  EXPECT_EQ(db.scalar("SELECT string_agg(t.name, '|' ORDER BY t.name) FROM u_hobby_tag t JOIN "
                      "noncommercial_listing_u_hobby_tag l ON l.u_hobby_tag_id = t.id"),
            "Endgames|Дебюти");
  for (const char* dropped : {kForeignTag, kNoTag}) {
    EXPECT_TRUE(capture.sink().contains(
        fmt::format("Dropping tag {} of job {}: not a tag of hobby {}", dropped, kJob, kChess)))
        << dropped;
  }
  // Dropping a tag must not cost the job an attempt, so the log may not mention a retry.
  for (const auto& r : capture.sink().records()) EXPECT_EQ(r.message.find("Retrying"), std::string::npos) << r.message;
}

TEST(LocalGraphPg, TwoPollersPublishEachOfFiftyJobsOnce) {
  ZV_TEST_DATABASE_OR_SKIP_WITH(db, pg_test::DatabaseOptions{.seed = true});
  LocalGraph f(db);
  for (int i = 0; i < 50; ++i) {
    auto m = post(fmt::format("job-{}", i), HobbyId{kChess});
    // Fifty posts ask for the same new tag while two pollers work at once, so the tag may be
    // created by either of them. One tag row with fifty links shows that they agree on it.
    m.step_session.step2_data.tags = {NewTag{"Shared tag"}};
    f.enqueue(m);
  }
  // Each setup has its own worker id and graph, while the connection pool and the queue are
  // shared.
  std::vector<JobsPollerSetup> setups;
  setups.push_back(f.local_setup());
  setups.push_back(f.local_setup());
  ASSERT_TRUE(f.run_until(std::move(setups), [&] { return f.count("jobs") == "0"; }));
  // Fifty job ids give fifty listing ids, so a lower number would mean that a job was lost.
  EXPECT_EQ(f.count("noncommercial_listing"), "50");
  EXPECT_EQ(f.count("u_hobby_tag"), "1");
  EXPECT_EQ(f.count("noncommercial_listing_u_hobby_tag"), "50");
  EXPECT_EQ(f.count("moderation_failed_offers"), "0");
  EXPECT_EQ(db.scalar("SELECT count(DISTINCT claimed_by) FROM jobs"), "0");
}

}  // namespace
}  // namespace zv::pipeline_test
