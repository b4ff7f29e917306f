-- The seed (with the describe fixture) grown as a site grows over the years: 20,000 hobbies with
-- a name in each of the five languages, 100,000 users, 1,000,000 listings and 100,000 tags.
-- One transaction of generate_series; ids are md5 texts, so two runs grow the same database.
-- The fixture's user ends with 20 posts, Chess keeps its few tags among the 100,000.
-- `psql -v hobbies=N` grows to N hobbies instead; run again on a grown database, it adds the
-- hobbies (and their names) that are missing and nothing else.
\if :{?hobbies}
\else
\set hobbies 20000
\endif
BEGIN;
-- Every row is made to satisfy its foreign keys; checking 1.2 million of them one by one would
-- take as long as the rest of the growth together.
SET LOCAL session_replication_role = replica;

-- Numbered on from the hobbies an earlier run grew.
CREATE TEMP TABLE grown_hobby ON COMMIT DROP AS
WITH earlier AS (
    SELECT count(*) AS n FROM hobby
    WHERE id IN (SELECT md5('grown hobby ' || g)::uuid FROM generate_series(1, (SELECT count(*) FROM hobby)) AS g))
SELECT i, md5('grown hobby ' || i)::uuid AS id
FROM earlier, generate_series(earlier.n + 1, earlier.n + :hobbies - (SELECT count(*) FROM hobby)) AS i;

INSERT INTO hobby (id) SELECT id FROM grown_hobby;

-- Names of a few words, as proposed hobbies read. No first word begins with "Ch", so a search
-- for "Ch" answers what it did on the seed, while half of the names hold a word beginning with
-- "ch" or "ч" further on: what a search that is not served as a prefix (a trigram index, say)
-- has to look through.
INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count)
SELECT h.id, l.code, l.first[h.i % 5 + 1] || ' ' || l.second[h.i / 5 % 10 + 1] || ' ' || h.i, h.i % 7
FROM grown_hobby h
CROSS JOIN (VALUES
    ('en', ARRAY['Amateur', 'Backyard', 'Vintage', 'Urban', 'Outdoor'],
     ARRAY['chess', 'charcoal drawing', 'choir singing', 'cheese making', 'chili cooking', 'birdwatching', 'pottery',
           'knitting', 'gardening', 'kayaking']),
    ('es', ARRAY['Afición', 'Taller', 'Club', 'Grupo', 'Escuela'],
     ARRAY['de chapas', 'de chocolate', 'de charango', 'de chistes', 'de churros', 'de cerámica', 'de pesca',
           'de tejido', 'de jardinería', 'de vela']),
    ('pt', ARRAY['Passatempo', 'Oficina', 'Clube', 'Grupo', 'Escola'],
     ARRAY['de chá', 'de chocolate', 'de chapéus', 'de churrasco', 'de chorinho', 'de cerâmica', 'de pesca',
           'de tricô', 'de jardinagem', 'de vela']),
    ('ru', ARRAY['Хобби', 'Клуб', 'Кружок', 'Мастерская', 'Школа'],
     ARRAY['чеканки', 'чайной церемонии', 'чтения', 'черчения', 'часов', 'керамики', 'рыбалки', 'вязания',
           'садоводства', 'парусного спорта']),
    ('uk', ARRAY['Хобі', 'Клуб', 'Гурток', 'Майстерня', 'Школа'],
     ARRAY['чеканки', 'чайної церемонії', 'читання', 'чистописання', 'човнового спорту', 'кераміки', 'риболовлі',
           'в''язання', 'садівництва', 'вітрильного спорту'])) AS l (code, first, second);

INSERT INTO "user" (id, provider_user_id, last_log_in, display_name, notify_by_email, user_name)
SELECT md5('grown user ' || i)::uuid, 'grown_user_' || i, now() - i * interval '1 minute', 'User ' || i, false,
       'user' || i
FROM generate_series(1, 100000 - (SELECT count(*) FROM "user")) AS i;

CREATE TEMP TABLE grown_country ON COMMIT DROP AS
SELECT row_number() OVER (ORDER BY code) - 1 AS n, code FROM country;

-- The fixture's user: its three posts and seventeen more, a few of them about chess.
INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude, longitude,
                                   h3_indexes, post_type_code, user_id, added)
SELECT md5('bench user listing ' || i)::uuid, '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'at',
       CASE WHEN i % 4 = 0 THEN 'Chess meeting ' || i ELSE 'Board games ' || i END, 'More games.', 'en', 48.2, 16.37,
       '{}', 'offer', u.id, now() - i * interval '1 hour'
FROM generate_series(1, 20 - (SELECT count(*) FROM noncommercial_listing l JOIN "user" u ON u.id = l.user_id
                              WHERE u.provider_user_id = 'bench_user')) AS i
CROSS JOIN (SELECT id FROM "user" WHERE provider_user_id = 'bench_user') AS u;

INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude, longitude,
                                   h3_indexes, post_type_code, user_id, added)
SELECT md5('grown listing ' || i)::uuid,
       md5('grown hobby ' || (i % (SELECT count(*) FROM grown_hobby) + 1))::uuid,
       c.code,
       'Post ' || i,
       'Grown text ' || i,
       (ARRAY['en', 'es', 'pt', 'ru', 'uk'])[i % 5 + 1],
       40 + (i % 2000) / 100.0,
       (i % 3000) / 100.0,
       '{}',
       (ARRAY['offer', 'request', 'event', 'group'])[i % 4 + 1],
       md5('grown user ' || (i % (SELECT count(*) FROM "user" WHERE provider_user_id LIKE 'grown\_user\_%') + 1))::uuid,
       now() - i * interval '1 second'
FROM generate_series(1, 1000000 - (SELECT count(*) FROM noncommercial_listing)) AS i
JOIN grown_country c ON c.n = i % (SELECT count(*) FROM grown_country);

INSERT INTO u_hobby_tag (id, hobby_id, language_code, name)
SELECT md5('grown tag ' || i)::uuid,
       md5('grown hobby ' || (i % (SELECT count(*) FROM grown_hobby) + 1))::uuid,
       (ARRAY['en', 'es', 'pt', 'ru', 'uk'])[i % 5 + 1],
       'Tag ' || i
FROM generate_series(1, 100000 - (SELECT count(*) FROM u_hobby_tag)) AS i;

COMMIT;
ANALYZE;
