-- wrk: the hobby search fragment typed as people type (typing.lua); the body below is the first
-- one sent.
wrk.body = "search=Am"
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "typing.lua")("search=")
