-- wrk: the hobby search server function's form post.
wrk.method = "POST"
wrk.body = "lang=en&query=Ch"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
