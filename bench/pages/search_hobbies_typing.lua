-- wrk: the hobby search server function typed as people type (typing.lua); the body below is
-- the first one sent.
wrk.body = "lang=en&query=Am"
dofile(debug.getinfo(1, "S").source:match("^@(.*/)") .. "typing.lua")("lang=en&query=")
