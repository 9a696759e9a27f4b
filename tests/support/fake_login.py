"""The provider's login page for the fake provider, on any host name it is reached by.

GET /login and /en/login show a form; POST /login makes a new valid refresh token, sets it as the HttpOnly cookie
"ob_rt" and redirects to /welcome. Controls: POST /__fake/login {"auto_submit": bool} (the page posts its form
by itself once loaded; "script": more script for the page; forgets earlier logins), GET /__fake/logins (the tokens handed out, oldest first).
"""

import uuid

PATHS = ("/login", "/en/login", "/welcome")
SETTINGS = {"auto_submit": False, "script": ""}
ISSUED = []

HTML = "text/html; charset=utf-8"


def handles(path):
    return path in PATHS


def serve(handler, method, path, state):
    if method == "GET" and path in ("/login", "/en/login"):
        submit = "<script>document.forms[0].submit()</script>" if SETTINGS["auto_submit"] else ""
        if SETTINGS["script"]:
            submit += "<script>" + SETTINGS["script"] + "</script>"
        page = ("<!doctype html><title>Anmelden</title><form method=post action=/login>"
                "<input name=email value=kunde@example.com><input name=password type=password value=geheim>"
                "<button>Anmelden</button></form>" + submit)
        return handler.send(200, page, {"Content-Type": HTML})
    if method == "POST" and path == "/login":
        token = "r-" + uuid.uuid4().hex
        with state.lock:
            state.refresh_tokens.add(token)
            ISSUED.append(token)
        return handler.send(303, b"", {"Location": "/welcome",
                                       "Set-Cookie": "ob_rt=" + token + "; Path=/; HttpOnly; SameSite=Lax"})
    if method == "GET" and path == "/welcome":
        return handler.send(200, "<!doctype html><title>Willkommen</title><p>Angemeldet.</p>", {"Content-Type": HTML})
    return handler.send(405, b"")


def control(what, fields, state):
    with state.lock:
        if what == "login":
            SETTINGS["auto_submit"] = bool(fields.get("auto_submit", False))
            SETTINGS["script"] = str(fields.get("script", ""))
            ISSUED.clear()
            return None
        return list(ISSUED)
