#!/usr/bin/env python3
"""Fake Pellox payment server for tests: TLS on loopback, scripted answers.

Wire: each request and reply is STX, identifier, FS, body, ETX. A request body
is key=value lines (CR and/or LF); a value that opens with a double quote runs
to the next lone double quote, doubled quotes standing for one. Replies are
key=value lines (values quoted the same way when they hold a quote, CR or LF,
or begin or end with a blank) or CSV text with a header row.

This parser is written apart from the service's own codec on purpose: the
fake must not share the code it is there to check.

Usage:
  fake_pellox.py --cert C --key K [--port 0] [--admin-port N] [--rules FILE]
                 [--record FILE] [--ledger FILE]
Prints "port=N" (and "admin_port=N") on stdout once listening.
  fake_pellox.py --dump-termload [VARIANT]
Prints the terminal-load answers of the fixtures (or of a variant) as JSON.

Rules (JSON, re-read whenever the file changes, so tests can rewrite it):
  users        {name: {"password", "trantypes", "admintypes", "obscure"}};
               absent or empty: any user and password pass
  refuse_verbiage  text of a refused password check ("Invalid password")
  cardparams   [ {cardtype, auth_merchid, auth_proc, indcode, emv}, ... ]
  termparams   {merch_name, merch_addr1, ..., e2ekeys}
  cardtype     reply of a card-type request (default code=AUTH cardtype=VISA)
  batches      [ {batchnum, sub, status, totaltransnum, totaltransamount} ]
  termload     {item: rows or pairs}: replaces the terminal-load fixture
               (termload_fixtures.py) of capks, aidlist, cardparams (rows)
               or loadid, termparams, interackeys, e2ekeys (pairs)
  termload_variant  name of a fixture variant (termload_fixtures.VARIANTS)
               answered instead of the plain fixtures where it has an item
  delays       {action: seconds}
  (sale, redemption, force, preauth, return and credit are approved, each
  with a new ttid, its auth code and rcpt_resp_code, rcpt_issuer_resp_code
  and rcpt_auth; reversal and void are approved when they name a ttid;
  a reversal without one is approved when its orig_reqid names the
  identifier of a request received before, one whose answer the client
  never had; emvcomplete is approved)
  faults       {username: {request: fault}}: the failure answers, by user.
               request: "chkpwd", "getperms", "cardparams", "termparams",
               "termload:<item>" (termload:loadid, termload:capks, ...),
               or any other action name. fault: "deny" (DENY with
               verbiage "<request> refused"), "deny_bare" (DENY alone),
               "auth_nocsv" (AUTH without CSV), "badcsv" (a quote never
               closed), "norows" (header row only), "noobscure" (getperms
               with an empty obscure column), "silent" (no answer),
               "close" (the connection is closed), "delay:S" (the usual
               answer S seconds late)
  rules        [ {"match": {key: value}, "reply": {...} | "csv": text,
                  "delay": s, "noanswer": true, "close": true,
                  "wait_for": {key: value}}, ... ]
               checked first, in order; a match value ending in "*" matches
               by prefix; keys and values compare without regard to case.
               wait_for holds the reply until a request matching it arrives
               on the same connection (replies out of order, no timing).
               "times": n lets a rule answer n requests, then it is passed
               over (a RETRY answered once, then the usual answer).
               "raw": text is written as it is in place of the reply frame
               (junk, a frame with another identifier: a misbehaving server).
               "close_after": s closes the connection s seconds after the
               request came, without answering it (a link lost while the
               client waits).
  interacmac   action=interacmac is answered with macdata (base64 of the
               text the terminal is to MAC); a sale that carries a mac gets
               the working keys tpk and tak and its own mac/macdata. The
               rules' "mac_keys" {tpk, tak, mac} replace the defaults.
  admin=imageadd  stores nothing and is approved when it names a ttid and
               carries an image.
  admin_users  {name: password}: the administrative credentials that
               setlogging requests must carry (DENY with verbiage
               "Invalid jadmin credentials" otherwise); absent: the
               "users" rule decides, as for every other request.
  setlogging   buffer (levels in "debug", a | list, and "buffer_size" in
               bytes) starts a log buffer; getbuffer hands it over and ends
               it. While a buffer runs, every request on either listener
               adds lines at the levels asked for (CONN, TRAN, TRAN_DETAIL,
               TRACE_IN, TRACE_OUT), passwords and card data removed; lines
               that would grow it beyond buffer_size are dropped.
  admin=bt lists the open batches of "batches" as CSV; settle and
  admin=forcesettle name an open batch (batch, sub) and get key/value
  results, or DENY "Batch not found".
  rules' "usual": true  the rule answers what the server would without it
               (a new ttid for a sale), with the rule's delay, twice, ...
  rules' "twice": true  the reply frame is written twice (a server that
               answers one request two times)
  jitter       {"seed": n, "max": s}: every answer comes up to s seconds
               later than it would, the extra delays drawn in turn from a
               generator seeded with n (the same run each time)
The record file gets one JSON object per request received (passwords masked).
The ledger file gets one JSON object per money movement the server has
answered: {"kind": "charge", "action", "user", "id", "ttid", "amount",
"cashbackamount"} when an approval of a sale, redemption, force, preauth,
return or credit was written to the link, {"kind": "reversal" | "void",
"user", "id", "ttid"} when a reversal or void of a ttid was approved, and
{"kind": "reversal", "user", "id", "orig_reqid"} when a reversal of an
unanswered request was approved: it undoes the charge whose "id" is that
orig_reqid, whether the charge's approval went out before it or after.
"""

import argparse
import asyncio
import base64
import json
import os
import random
import signal
import ssl
import sys

import termload_fixtures as fx

STX, ETX, FS = 0x02, 0x03, 0x1C
MAX_FRAME = 64 * 1024 * 1024


def parse_body(body):
    """key=value lines to a list of (key, value)."""
    pairs = []
    i, n = 0, len(body)
    while i < n:
        j = i
        while j < n and body[j] not in "\r\n":
            j += 1
        line = body[i:j]
        eq = line.find("=")
        if eq < 0:
            i = j + 1
            continue
        key = line[:eq].strip(" ")
        k = i + eq + 1
        while k < j and body[k] in " \t":
            k += 1
        if k < j and body[k] == '"':
            out = []
            m = k + 1
            closed = False
            while m < n:
                if body[m] == '"':
                    if m + 1 < n and body[m + 1] == '"':
                        out.append('"')
                        m += 2
                        continue
                    closed = True
                    break
                out.append(body[m])
                m += 1
            value = "".join(out)
            if closed:
                while m < n and body[m] not in "\r\n":
                    m += 1
                i = m + 1
            else:
                i = n
        else:
            value = body[i + eq + 1:j].strip(" ")
            i = j + 1
        if key:
            pairs.append((key, value))
    return pairs


def quote(value):
    # Plain values lose their blanks at the ends when read back.
    if any(c in value for c in '"\r\n') or value[:1] == " " or value[-1:] == " ":
        return '"' + value.replace('"', '""') + '"'
    return value


def csv_text(columns, rows):
    def cell(v):
        v = str(v)
        if any(c in v for c in ',"\r\n'):
            return '"' + v.replace('"', '""') + '"'
        return v
    lines = [",".join(columns)]
    for r in rows:
        lines.append(",".join(cell(r.get(c, "")) for c in columns))
    return "\n".join(lines) + "\n"


class Raw(str):
    """Bytes sent as they are, without the reply's framing."""


class CloseAfter(dict):
    """No reply: the connection is closed this many seconds later."""

    def __init__(self, seconds):
        super().__init__()
        self.seconds = seconds


class Rules:
    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.data = {}

    def get(self):
        if self.path:
            try:
                st = os.stat(self.path)
                stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
                if stamp != self.mtime:
                    with open(self.path, encoding="utf-8") as f:
                        self.data = json.load(f)
                    self.mtime = stamp
            except (OSError, ValueError) as e:
                print(f"fake_pellox: rules not read: {e}", file=sys.stderr, flush=True)
        return self.data


# Keys whose values never reach a log line: secrets and card data.
SECRET_KEY_PARTS = ("password", "account", "track", "pin", "ksn", "cvv", "icc", "e_id",
                    "expdate", "mac", "tpk", "tak", "b64data", "image")


def masked(req):
    return {k: ("****" if any(p in k.lower() for p in SECRET_KEY_PARTS) else v)
            for k, v in req.items()}


class AdminLog:
    """The server log that setlogging buffers for the administrative side."""

    def __init__(self):
        self.lines = None  # None: no buffer
        self.levels = set()
        self.size = 0
        self.cap = 0

    @property
    def active(self):
        return self.lines is not None

    def start(self, levels, cap):
        self.levels = {x.strip().upper() for x in levels.split("|") if x.strip()}
        self.lines = []
        self.size = 0
        self.cap = cap
        self.add_always(f"INIT buffering at level {levels}")

    def add_always(self, line):
        # A line that does not fit is dropped; the buffer never grows past its cap.
        grow = len(line.encode("latin-1", "replace")) + (1 if self.lines else 0)
        if self.size + grow <= self.cap:
            self.lines.append(line)
            self.size += grow

    def add(self, level, text):
        if self.active and level in self.levels:
            self.add_always(f"{level} {text}")

    def take(self):
        text = "\n".join(self.lines)
        self.lines = None
        return text

    def request(self, listener, ident, req, size):
        safe = masked(req)
        self.add("TRACE_IN", f"{listener} id={ident} {size} bytes")
        self.add("TRAN", f"{listener} request id={ident} action={safe.get('action', '')}")
        self.add("TRAN_DETAIL", f"id={ident} " + " ".join(f"{k}={v}" for k, v in safe.items()))

    def reply(self, ident, reply):
        what = "csv" if isinstance(reply, str) else "code=" + reply.get("code", "")
        self.add("TRACE_OUT", f"id={ident} reply {what}")


def admin_logging(srv, r, req):
    """setlogging: buffer or getbuffer, for the administrative credentials."""
    admins = r.get("admin_users")
    if admins is not None:
        if admins.get(req.get("username", "")) != req.get("password") or not req.get("password"):
            return {"code": "DENY", "verbiage": "Invalid jadmin credentials"}
    else:
        users = r.get("users") or {}
        user = users.get(req.get("username", ""))
        if users and (user is None or user.get("password") != req.get("password")):
            return {"code": "DENY", "verbiage": r.get("refuse_verbiage", "Invalid password")}
    log = srv.admin_log
    what = req.get("setlogging", "").lower()
    if what == "buffer":
        if log.active:
            return {"code": "DENY", "verbiage": "A buffer already exists"}
        try:
            cap = int(req.get("buffer_size", "1048576"))
        except ValueError:
            cap = -1
        if cap <= 0:
            return {"code": "DENY", "verbiage": "Invalid buffer size"}
        log.start(req.get("debug", ""), cap)
        return {"code": "AUTH"}
    if what == "getbuffer":
        if not log.active:
            return {"code": "DENY", "verbiage": "No current buffer"}
        return {"code": "AUTH", "buffer": log.take()}
    return {"code": "DENY", "verbiage": "Unknown logging request"}


CHARGE_ACTIONS = ("sale", "redemption", "force", "preauth", "return", "credit")


def ledger_entry(req, reply):
    """What an approval written for req moves, or None: charges and their undoing."""
    if not isinstance(reply, dict) or isinstance(reply, Raw):
        return None
    if reply.get("code", "").lower() != "auth":
        return None
    action = req.get("action", "").lower()
    base = {"user": req.get("username", ""), "ttid": reply.get("ttid", "")}
    if action in CHARGE_ACTIONS:
        return dict(base, kind="charge", action=action, amount=req.get("amount", ""),
                    cashbackamount=req.get("cashbackamount", ""))
    if action in ("reversal", "void") and req.get("ttid"):
        return dict(base, kind=action, ttid=req.get("ttid"))
    if action == "reversal" and reply.get("orig_reqid"):
        # Named by the request it undoes: whatever that request was answered,
        # before or after this, leaves nothing charged.
        return {"user": base["user"], "kind": "reversal", "orig_reqid": reply["orig_reqid"]}
    return None


def ledger_write(path, entry, ident):
    if path and entry:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(dict(entry, id=ident.decode("latin-1"))) + "\n")


class Jitter:
    """Seeded extra delays of the answers ("jitter" in the rules)."""

    def __init__(self):
        self.key = None
        self.rng = None

    def next(self, r):
        j = r.get("jitter") or {}
        if not j:
            return 0.0
        key = (j.get("seed", 0), j.get("max", 0))
        if key != self.key:
            self.key, self.rng = key, random.Random(int(j.get("seed", 0)))
        return self.rng.uniform(0, float(j.get("max", 0)))


def open_batches(r):
    return [b for b in r.get("batches", []) if str(b.get("status", "open")).lower() == "open"]


class Server:
    def __init__(self, rules, record_path):
        self.rules = rules
        self.record_path = record_path
        self.admin_log = AdminLog()
        self.ttid = 1000  # transaction ids of approvals
        self.rule_uses = {}  # rule index: requests it has answered
        self.request_ids = set()  # identifiers of the requests received
        self.ledger_path = None
        self.jitter = Jitter()
        self.twice = False  # the answer being made goes out two times

    def record(self, listener, ident, req, size=0):
        masked = {k: ("****" if "password" in k.lower() else v) for k, v in req.items()}
        self.request_ids.add(ident)
        line = json.dumps({"listener": listener, "id": ident, "params": masked})
        if self.record_path:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line + "\n")
        self.admin_log.request(listener, ident, req, size)

    @staticmethod
    def matches(match, req):
        for k, want in match.items():
            got = req.get(k.lower())
            if got is None:
                return False
            want, got = str(want).lower(), got.lower()
            if want.endswith("*"):
                if not got.startswith(want[:-1]):
                    return False
            elif got != want:
                return False
        return True

    @staticmethod
    def request_name(req):
        action = req.get("action", "").lower()
        if action == "admin":
            sub = req.get("admin", "").lower()
            if sub == "merchinfo":
                return req.get("merchinfo", "").lower()
            return sub
        if action == "termload":
            return "termload:" + req.get("termload", "").lower()
        return action

    def fault(self, r, req):
        """The failure answer the rules ask of this user and request, or None."""
        mine = {k.lower(): v for k, v in (r.get("faults") or {}).items()}.get(
            req.get("username", "").lower()) or {}
        name = self.request_name(req)
        fault = {k.lower(): v for k, v in mine.items()}.get(name)
        if not fault:
            return None
        if fault == "deny":
            return {"code": "DENY", "verbiage": f"{name} refused"}, 0, False, False, None
        if fault == "deny_bare":
            return {"code": "DENY"}, 0, False, False, None
        if fault == "auth_nocsv":
            return {"code": "AUTH"}, 0, False, False, None
        if fault == "badcsv":
            return 'trantypes,admintypes,obscure\n"sale|return,getperms,1\n', 0, False, False, None
        if fault == "norows":
            return "cardtype,auth_merchid,auth_proc,indcode,emv\n", 0, False, False, None
        if fault == "noobscure":
            return csv_text(["trantypes", "admintypes", "obscure"],
                            [{"trantypes": "sale|return", "admintypes": "getperms", "obscure": ""}]
                            ), 0, False, False, None
        if fault == "silent":
            return None, 0, True, False, None
        if fault == "close":
            return None, 0, False, True, None
        if fault.startswith("delay:"):
            return float(fault[6:])
        print(f"fake_pellox: unknown fault {fault}", file=sys.stderr, flush=True)
        return None

    def answer(self, req):
        """(reply dict or CSV text, delay, noanswer, close, wait_for)."""
        r = self.rules.get()
        action = req.get("action", "").lower()
        delay = float(r.get("delays", {}).get(action, 0))
        f = self.fault(r, req)
        if isinstance(f, float):
            delay, f = f, None  # the usual answer, late
        if f is not None:
            return f
        for n, rule in enumerate(r.get("rules", [])):
            if self.matches(rule.get("match", {}), req):
                if "times" in rule:
                    key = (n, json.dumps(rule, sort_keys=True))
                    if self.rule_uses.get(key, 0) >= int(rule["times"]):
                        continue
                    self.rule_uses[key] = self.rule_uses.get(key, 0) + 1
                reply = Raw(rule["raw"]) if "raw" in rule else rule.get("csv")
                if rule.get("usual"):
                    reply = self.builtin(r, req, action)
                self.twice = bool(rule.get("twice"))
                if reply is None:
                    reply = {k: str(v) for k, v in rule.get("reply", {"code": "AUTH"}).items()}
                    if "close_after" in rule:
                        reply = CloseAfter(float(rule["close_after"]))
                return (reply, float(rule.get("delay", delay)), bool(rule.get("noanswer")),
                        bool(rule.get("close")), rule.get("wait_for"))
        return self.builtin(r, req, action), delay, False, False, None

    def builtin(self, r, req, action):
        if action == "setlogging":
            return admin_logging(self, r, req)
        users = r.get("users") or {}
        user = users.get(req.get("username", ""))
        if users:
            if user is None or user.get("password") != req.get("password"):
                return {"code": "DENY", "verbiage": r.get("refuse_verbiage", "Invalid password")}
        user = user or {}
        if action == "chkpwd":
            return {"code": "AUTH", "verbiage": "Password OK"}
        if action == "admin":
            sub = req.get("admin", "").lower()
            if sub == "getperms":
                return csv_text(["trantypes", "admintypes", "obscure"], [{
                    "trantypes": user.get("trantypes", "sale|return|void|reversal|admin|cardtype|"
                                                       "emvcomplete|termload|interacmac"),
                    "admintypes": user.get("admintypes",
                                            "getperms|merchinfo|bt|settle|forcesettle|imageadd"),
                    "obscure": user.get("obscure", "1")}])
            if sub == "merchinfo":
                what = req.get("merchinfo", "").lower()
                if what == "cardparams":
                    rows = r.get("cardparams", [{"cardtype": "VISA", "auth_merchid": "123456789",
                                                 "auth_proc": "tsys", "indcode": "r", "emv": ""}])
                    return csv_text(["cardtype", "auth_merchid", "auth_proc", "indcode", "emv"], rows)
                if what == "termparams":
                    reply = {"code": "AUTH"}
                    reply.update({k: str(v) for k, v in r.get("termparams", {}).items()})
                    return reply
                return {"code": "DENY", "verbiage": "Unknown merchinfo request"}
            if sub == "bt":
                return csv_text(["batchnum", "sub", "status", "totaltransnum", "totaltransamount"],
                                open_batches(r))
            if sub == "forcesettle":
                return self.settle(r, req, forced=True)
            if sub == "imageadd":
                if not req.get("ttid") or not req.get("image"):
                    return {"code": "DENY", "verbiage": "Missing ttid or image"}
                return {"code": "AUTH", "verbiage": "Image stored"}
            return {"code": "DENY", "verbiage": "Unknown admin request"}
        if action == "settle":
            return self.settle(r, req, forced=False)
        if action == "termload":
            return self.termload(r, req.get("termload", "").lower())
        if action == "cardtype":
            reply = {"code": "AUTH", "cardtype": "VISA"}
            reply.update({k: str(v) for k, v in r.get("cardtype", {}).items()})
            return reply
        if action == "interacmac":
            text = "MACDATA %s %s" % (req.get("interacmac", ""), req.get("amount", ""))
            return {"code": "AUTH", "macdata": base64.b64encode(text.encode()).decode()}
        if action in ("sale", "redemption", "force", "preauth", "return", "credit"):
            self.ttid += 1
            reply = {"code": "AUTH", "verbiage": "APPROVED", "ttid": str(self.ttid),
                     "auth": "A%05d" % self.ttid, "rcpt_resp_code": "00",
                     "rcpt_issuer_resp_code": "00", "rcpt_auth": "A%05d" % self.ttid}
            if req.get("mac"):
                keys = r.get("mac_keys", {})
                text = "RESPMAC %d" % self.ttid
                reply.update({"tpk": str(keys.get("tpk", "TPK0123456789ABCDEF")),
                              "tak": str(keys.get("tak", "TAKFEDCBA9876543210")),
                              "mac": str(keys.get("mac", "5A5A5A5A")),
                              "macdata": base64.b64encode(text.encode()).decode()})
            return reply
        if action == "reversal" and not req.get("ttid"):
            return self.reverse_unanswered(req)
        if action in ("reversal", "void"):
            if not req.get("ttid"):
                return {"code": "DENY", "verbiage": "Missing ttid"}
            return {"code": "AUTH", "verbiage": "REVERSED" if action == "reversal" else "VOIDED",
                    "ttid": req.get("ttid", "")}
        if action == "emvcomplete":
            # With a ttid it completes an approval; without one it records
            # the card's offline decline.
            return {"code": "AUTH", "verbiage": "EMV data recorded"}
        return {"code": "DENY", "verbiage": "Unsupported action"}

    def reverse_unanswered(self, req):
        """A reversal of a request whose answer the client never had, named by
        the identifier it came under."""
        orig = req.get("orig_reqid", "")
        if not orig:
            return {"code": "DENY", "verbiage": "Missing ttid"}
        if orig not in self.request_ids:
            return {"code": "DENY", "verbiage": "Unknown request"}
        return {"code": "AUTH", "verbiage": "REVERSED", "orig_reqid": orig}

    @staticmethod
    def termload(r, item):
        """Terminal-load answers: the fixtures, or what rules["termload"][item] gives
        (rows for the CSV answers, pairs for the others)."""
        variant = r.get("termload_variant", "")
        if variant and variant not in fx.VARIANTS:
            return {"code": "DENY", "verbiage": "Unknown termload variant"}
        mine = (r.get("termload") or {}).get(item)
        answer = fx.answers(variant).get(item) if mine is None else mine
        columns = {"capks": fx.CAPK_COLUMNS, "aidlist": fx.AID_COLUMNS,
                   "cardparams": fx.CARDPARAM_COLUMNS}.get(item)
        if columns:
            return csv_text(columns, answer)
        if answer is None:
            return {"code": "DENY", "verbiage": "Unknown termload request"}
        reply = {"code": "AUTH"}
        reply.update({k: str(v) for k, v in answer.items()})
        return reply

    @staticmethod
    def settle(r, req, forced):
        for b in open_batches(r):
            if str(b.get("batchnum")) == req.get("batch") and str(b.get("sub")) == req.get("sub"):
                return {"code": "AUTH", "verbiage": "Batch force settled" if forced else "Batch settled",
                        "batch": req.get("batch", ""), "sub": req.get("sub", "")}
        return {"code": "DENY", "verbiage": "Batch not found"}

    async def handle(self, listener, reader, writer):
        peer = writer.get_extra_info("peername")
        self.admin_log.add("CONN", f"{listener} connection from {peer[0] if peer else '?'}")
        buf = bytearray()
        tasks = set()
        held = []  # (match, event) of replies waiting for a later request
        closing = False
        try:
            while not closing:
                chunk = await reader.read(65536)
                if not chunk:
                    break
                buf += chunk
                while not closing:
                    start = buf.find(bytes([STX]))
                    if start < 0:
                        buf.clear()
                        break
                    end = buf.find(bytes([ETX]), start + 1)
                    if end < 0:
                        del buf[:start]
                        if len(buf) > MAX_FRAME:
                            closing = True
                        break
                    frame = bytes(buf[start + 1:end])
                    del buf[:end + 1]
                    fs = frame.find(bytes([FS]))
                    if fs <= 0:
                        continue
                    ident = frame[:fs]
                    req = {}
                    for k, v in parse_body(frame[fs + 1:].decode("latin-1")):
                        req[k.lower()] = v
                    self.record(listener, ident.decode("latin-1"), req, len(frame))
                    for match, ev in held:
                        if self.matches(match, req):
                            ev.set()
                    self.twice = False
                    reply, delay, noanswer, close, wait_for = self.answer(req)
                    delay += self.jitter.next(self.rules.get())
                    copies = 2 if self.twice else 1
                    entry = ledger_entry(req, reply)
                    if close:
                        closing = True
                        break
                    if noanswer:
                        continue
                    ev = None
                    if wait_for:
                        ev = asyncio.Event()
                        held.append((wait_for, ev))
                    self.admin_log.reply(ident.decode("latin-1"), reply)
                    t = asyncio.ensure_future(self.reply_later(writer, ident, reply, delay, ev,
                                                               copies, self.ledger_path, entry))
                    tasks.add(t)
                    t.add_done_callback(tasks.discard)
        except (ConnectionError, ssl.SSLError, OSError, asyncio.CancelledError):
            pass
        finally:
            for t in list(tasks):
                t.cancel()
            try:
                writer.close()
            except Exception:
                pass

    @staticmethod
    async def reply_later(writer, ident, reply, delay, ev, copies=1, ledger=None, entry=None):
        if ev is not None:
            await ev.wait()
        if isinstance(reply, CloseAfter):
            await asyncio.sleep(reply.seconds)
            writer.close()
            return
        if delay > 0:
            await asyncio.sleep(delay)
        if isinstance(reply, Raw):
            frame = reply.encode("latin-1", "replace")
        else:
            body = reply if isinstance(reply, str) else "".join(
                f"{k}={quote(v)}\n" for k, v in reply.items())
            frame = bytes([STX]) + ident + bytes([FS]) + body.encode("latin-1", "replace") + bytes([ETX])
        try:
            writer.write(frame * copies)
            await writer.drain()
        except (ConnectionError, OSError):
            return
        # Only an answer that went out moves money.
        ledger_write(ledger, entry, ident)


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--admin-port", type=int, default=None)
    ap.add_argument("--rules")
    ap.add_argument("--record")
    ap.add_argument("--ledger")
    ap.add_argument("--dump-termload", nargs="?", const="", default=None, metavar="VARIANT")
    a = ap.parse_args()
    if a.dump_termload is not None:
        print(json.dumps(fx.answers(a.dump_termload)))
        return
    if not a.cert or not a.key:
        ap.error("--cert and --key are required")

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(a.cert, a.key)
    srv = Server(Rules(a.rules), a.record)
    srv.ledger_path = a.ledger

    main_srv = await asyncio.start_server(lambda r, w: srv.handle("main", r, w), a.host, a.port, ssl=ctx)
    print(f"port={main_srv.sockets[0].getsockname()[1]}", flush=True)
    servers = [main_srv]
    if a.admin_port is not None:
        admin = await asyncio.start_server(lambda r, w: srv.handle("admin", r, w), a.host, a.admin_port, ssl=ctx)
        print(f"admin_port={admin.sockets[0].getsockname()[1]}", flush=True)
        servers.append(admin)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)

    # A test that dies without stopping its fake leaves it to init: end then,
    # so no orphan keeps its ports or the descriptors it was started with.
    parent = os.getppid()

    async def watch_parent():
        while not stop.is_set():
            if os.getppid() != parent:
                stop.set()
            await asyncio.sleep(0.5)

    watcher = asyncio.create_task(watch_parent())
    await stop.wait()
    watcher.cancel()
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
