-- wrk: the wizard's first step with a catalogue hobby (Chess), a new visitor each time (no cookie).
wrk.method = "POST"
wrk.body = "command[Hobby][HobbyId]=9f08de4c-bcc5-5d77-9256-0a051cfb5f6e"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
