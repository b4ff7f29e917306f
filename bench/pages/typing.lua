-- wrk: a hobby search typed as people type, for search_hobbies_typing.lua and
-- search_hobby_typing.lua. With TYPING_SPELL=1 (the growth run's warm-up) each thread first
-- types out the grown catalogue's common first words from their second letter on ("Am", "Ama",
-- ... "Amateur"), texts that thousands of names begin with, eight times over, so that each of
-- the site's database connections meets several; then, and otherwise from the start, it sends a
-- new four-letter prefix on every request: a capital and three small letters, not repeated
-- within the run, so no answer comes from a cache.
-- Returns a function of the form's text before the typed one.
local spell = {}
for _ = 1, 8 do
  for _, word in ipairs({"Amateur", "Backyard", "Vintage", "Urban", "Outdoor"}) do
    for n = 2, #word do spell[#spell + 1] = word:sub(1, n) end
  end
end
if os.getenv("TYPING_SPELL") ~= "1" then spell = {} end

local prefixes = 26 * 26 * 26 * 26
local threads = 0
function setup(thread)
  -- Every thread and every run starts somewhere else.
  if threads == 0 then math.randomseed(os.time()) end
  thread:set("first", math.random(0, prefixes - 1))
  threads = threads + 1
end

local function letter(n, base) return string.char(base + n % 26) end

local function prefix(n)
  -- 7919 is prime to 26^4: every n below it gives another prefix, spread over the letters.
  local k = (first + n * 7919) % prefixes
  local floor = math.floor
  return letter(k, 65) .. letter(floor(k / 26), 97) .. letter(floor(k / 676), 97) .. letter(floor(k / 17576), 97)
end

return function(form)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  local sent = 0
  function request()
    sent = sent + 1
    local text = sent <= #spell and spell[sent] or prefix(sent)
    return wrk.format(nil, nil, nil, form .. text)
  end
end
