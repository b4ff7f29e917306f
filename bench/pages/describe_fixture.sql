-- Rows for the step 2 searches: tags of Chess and a signed-in user with root posts.
INSERT INTO u_hobby_tag (id, hobby_id, language_code, name) VALUES
    ('6a1f3c2e-0000-4000-8000-000000000001', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'en', 'Chess openings'),
    ('6a1f3c2e-0000-4000-8000-000000000002', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'en', 'Chess endgames'),
    ('6a1f3c2e-0000-4000-8000-000000000003', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'en', 'Chess clubs'),
    ('6a1f3c2e-0000-4000-8000-000000000004', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'en', 'Blitz');
INSERT INTO "user" (id, provider_user_id, last_log_in, display_name, notify_by_email, user_name) VALUES
    ('6a1f3c2e-0000-4000-8000-0000000000a0', 'bench_user', now(), 'bench', false, 'bench');
INSERT INTO noncommercial_listing (id, hobby_id, country_code, title, offer_text, language_code, latitude, longitude,
                                   h3_indexes, post_type_code, user_id, added) VALUES
    ('6a1f3c2e-0000-4000-8000-0000000000b1', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'at', 'Chess evenings',
     'Weekly games.', 'en', 48.2, 16.37, '{}', 'offer', '6a1f3c2e-0000-4000-8000-0000000000a0', now() - interval '2 days'),
    ('6a1f3c2e-0000-4000-8000-0000000000b2', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'at', 'Chess for children',
     'Saturday mornings.', 'en', 48.2, 16.37, '{}', 'offer', '6a1f3c2e-0000-4000-8000-0000000000a0', now() - interval '1 day'),
    ('6a1f3c2e-0000-4000-8000-0000000000b3', '9f08de4c-bcc5-5d77-9256-0a051cfb5f6e', 'at', 'Go club',
     'Beginners welcome.', 'en', 48.2, 16.37, '{}', 'offer', '6a1f3c2e-0000-4000-8000-0000000000a0', now());
