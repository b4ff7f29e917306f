-- Zelvora database schema (PostgreSQL 15; the statements also run on CockroachDB).
-- Tables read with "SELECT *" are read by position: keep their column order.

CREATE EXTENSION IF NOT EXISTS pg_trgm;

CREATE TABLE language (
    code text PRIMARY KEY,
    name text NOT NULL
);

CREATE TABLE translation_provider_language_code (
    provider_id text NOT NULL,
    language_code text NOT NULL REFERENCES language (code),
    provider_language_code text NOT NULL,
    PRIMARY KEY (provider_id, language_code)
);

CREATE TABLE country (
    code text PRIMARY KEY
);

CREATE TABLE post_type (
    code text PRIMARY KEY
);

CREATE TABLE post_type_translation (
    post_type_code text NOT NULL REFERENCES post_type (code),
    language_code text NOT NULL,
    name text NOT NULL,
    PRIMARY KEY (post_type_code, language_code)
);

CREATE TABLE hobby (
    id uuid PRIMARY KEY
);

-- No foreign key on language_code: names arrive in languages that are not interface languages.
-- Names compare by bytes, as strings do in CockroachDB: one (language_code, name) index then gives
-- both the prefix search's range (a LIKE prefix is a byte range) and its order by name.
CREATE TABLE hobby_translation (
    hobby_id uuid NOT NULL REFERENCES hobby (id),
    language_code text NOT NULL,
    name text COLLATE "C" NOT NULL,
    usage_count bigint NOT NULL DEFAULT 0,
    UNIQUE (name, language_code)
);
CREATE INDEX hobby_translation_hobby_language ON hobby_translation (hobby_id, language_code);
-- The prefix search (name LIKE 'typed%' AND language_code = $2 ORDER BY name LIMIT $3) reads its
-- answer in index order and stops at the limit. Also serves language_code alone.
CREATE INDEX hobby_translation_language_name ON hobby_translation (language_code, name);
CREATE INDEX hobby_translation_name_trgm ON hobby_translation USING gin (name gin_trgm_ops);
-- The popular hobbies' sample: a range of a language's names from a random hobby id on.
CREATE INDEX hobby_translation_language_hobby ON hobby_translation (language_code, hobby_id);

-- Without the unique provider id a second row for one user would make every sign-in lookup fail.
CREATE TABLE "user" (
    provider_user_id text NOT NULL UNIQUE,
    first_name text,
    last_name text,
    last_log_in timestamptz NOT NULL,
    display_name text NOT NULL,
    notify_by_email boolean NOT NULL,
    user_name text,
    email text,
    id uuid PRIMARY KEY
);

-- One tag per name, hobby and language: two posts adding the same new tag at once collide, and
-- the later one links the row the other inserted.
CREATE TABLE u_hobby_tag (
    id uuid PRIMARY KEY,
    hobby_id uuid NOT NULL REFERENCES hobby (id),
    language_code text NOT NULL,
    name text NOT NULL,
    UNIQUE (hobby_id, language_code, name)
);

CREATE TABLE noncommercial_listing (
    id uuid PRIMARY KEY,
    hobby_id uuid NOT NULL REFERENCES hobby (id),
    country_code text NOT NULL REFERENCES country (code),
    title text NOT NULL,
    offer_text text NOT NULL,
    offer_image text,
    language_code text NOT NULL,
    latitude double precision NOT NULL,
    longitude double precision NOT NULL,
    h3_indexes bigint[] NOT NULL,
    region text,
    city text,
    added timestamptz NOT NULL DEFAULT now(),
    post_type_code text NOT NULL REFERENCES post_type (code),
    parent_listing_id uuid REFERENCES noncommercial_listing (id),
    user_id uuid NOT NULL REFERENCES "user" (id)
);
CREATE INDEX noncommercial_listing_user_added ON noncommercial_listing (user_id, added DESC);

CREATE TABLE noncommercial_listing_u_hobby_tag (
    listing_id uuid NOT NULL REFERENCES noncommercial_listing (id),
    u_hobby_tag_id uuid NOT NULL REFERENCES u_hobby_tag (id),
    PRIMARY KEY (listing_id, u_hobby_tag_id)
);

CREATE TABLE add_offer_sessions (
    id text PRIMARY KEY,
    data jsonb NOT NULL,
    updated_at timestamptz NOT NULL
);

-- One row per wizard session that a submission claimed: the claim's holder and its lease
-- while the post is on its way, then the session as published, kept as the record that it was.
-- user_id is the signed-in user of the claim, the only one the published record is shown to.
CREATE TABLE add_offer_session_claims (
    session_id text PRIMARY KEY,
    claim_id uuid NOT NULL,
    lease_until timestamptz NOT NULL,
    published jsonb,
    user_id uuid
);

CREATE TABLE admin_sessions (
    id text PRIMARY KEY
);

CREATE TABLE jobs (
    id uuid PRIMARY KEY,
    payload jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    claimed_at timestamptz,
    claimed_by text,
    attempts bigint NOT NULL DEFAULT 0,
    last_error text,
    trace_context jsonb
);
CREATE INDEX jobs_created_at ON jobs (created_at);

CREATE TABLE moderation_failed_offers (
    job_id uuid NOT NULL,
    reason text NOT NULL,
    payload jsonb NOT NULL,
    created_at timestamptz NOT NULL
);
CREATE INDEX moderation_failed_offers_job ON moderation_failed_offers (job_id);

CREATE TABLE graph_flow_sessions (
    id text PRIMARY KEY,
    graph_id text NOT NULL,
    current_task_id text NOT NULL,
    status_message text,
    context jsonb NOT NULL
);
