-- wrk: the hobby search server function for a typed "%".
wrk.method = "POST"
wrk.body = "lang=en&query=%25"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
