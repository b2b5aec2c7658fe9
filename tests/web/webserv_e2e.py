#!/usr/bin/python3
"""Drives the remote maintenance pages with headless Chromium through chromedriver.

usage: webserv_e2e.py DRIVER_PORT SITE_URL USER PASSWORD NEW_HOSTNAME SHOT_DIR RESULT_FILE PROFILE_DIR

Logs in, opens the options, changes the host name and saves, views the log page,
logs out; a screenshot after every step goes to SHOT_DIR. Writes "OK" or the
failure into RESULT_FILE.
"""
import base64
import json
import sys
import time
import traceback
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def call(base, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read().decode())["value"]


def main():
    driver_port, site, user, password, hostname, shots, result, profile = sys.argv[1:9]
    base = "http://127.0.0.1:%s" % driver_port
    caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
        "binary": "/usr/bin/chromium",
        "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--window-size=900,1400", "--user-data-dir=" + profile]}}}}
    session = call(base, "POST", "/session", caps)["sessionId"]
    s = base + "/session/" + session
    steps = []

    def find(css):
        return call(s, "POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(css):
        call(s, "POST", "/element/%s/click" % find(css), {})

    def typ(css, text):
        e = find(css)
        call(s, "POST", "/element/%s/clear" % e, {})
        call(s, "POST", "/element/%s/value" % e, {"text": text})

    def shot(name):
        png = base64.b64decode(call(s, "GET", "/screenshot"))
        with open("%s/%s.png" % (shots, name), "wb") as f:
            f.write(png)

    def page():
        return call(s, "GET", "/source")

    def expect(text, where):
        # A navigation started by a script may still be loading: look again a while.
        for _ in range(100):
            src = page()
            if text in src:
                steps.append(where)
                return
            time.sleep(0.1)
        raise AssertionError("%s: «%s» not in page:\n%s" % (where, text, src[:3000]))

    try:
        call(s, "POST", "/url", {"url": site + "/"})
        expect("Willkommen im Norvana Server-Client", "login page")
        shot("1-login")
        typ("input[name=User]", user)
        typ("input[name=Pass]", password)
        click("input[value=Senden]")
        expect("Herzlich Willkommen " + user + ",", "menu")
        if password in page():
            raise AssertionError("the password is in the menu page")
        shot("2-menu")
        click("input[value=Optionen]")
        expect("Einstellungen Optionen", "options")
        shot("3-options")
        typ("input[name=hostname]", hostname)
        click("input[value=Speichern]")
        expect("Ihre Einstellungen wurden", "saved")
        expect('value="%s"' % hostname, "saved value")
        shot("4-saved")
        click("input[value=Menue]")
        expect("Herzlich Willkommen " + user + ",", "menu again")
        click("input[value='Logdatei ansehen']")
        expect("TALV PRO aktuelle Logdatei:", "log page")
        shot("5-log")
        click("input[value=Menue]")
        expect("Herzlich Willkommen " + user + ",", "menu after the log")
        token = call(s, "POST", "/execute/sync", {
            "script": "return document.querySelector('input[name=Session]').value", "args": []})
        click("input[value=Abmelden]")
        expect("TALV PRO WEB-Konfiguration", "logged out")
        shot("6-logout")
        # The old page's form sent again after the logout is refused.
        call(s, "POST", "/execute/sync", {"script": """
            const f = document.createElement('form');
            f.method = 'post'; f.enctype = 'multipart/form-data'; f.action = 'check.htm';
            for (const [n, v] of [['User', arguments[0]], ['Session', arguments[1]], ['GO', 'Optionen']]) {
              const i = document.createElement('input'); i.type = 'hidden'; i.name = n; i.value = v; f.appendChild(i);
            }
            document.body.appendChild(f); f.submit();""", "args": [user, token]})
        expect("Falscher Login", "replay after logout")
        shot("7-replay")
        with open(result, "w") as f:
            f.write("OK " + ",".join(steps))
    except Exception:
        with open(result, "w") as f:
            f.write("FAILED after %s\n%s" % (",".join(steps), traceback.format_exc()))
    finally:
        try:
            call(base, "DELETE", "/session/" + session)
        except Exception:
            pass


if __name__ == "__main__":
    main()
