-- wrk: the hobby search fragment's form post.
wrk.method = "POST"
wrk.body = "search=Ch"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
