#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a few meaningful inputs per
target, each small. The layout of every target's input is described at the
top of its fuzz/<target>_fuzz.cpp. Run again after changing a seed here;
inputs that fuzzing found are added to the folders by hand (as files named
after what they show) and are left alone by this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\n--8<--\n"
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def parts(*items):
    return SEP.join(items)


def field(text, size):
    data = text if isinstance(text, bytes) else text.encode("cp437")
    return data[:size - 1].ljust(size, b"\0")


def online(name="", location="", status=0):
    return field(name, 36) + field(location, 18) + struct.pack("<h", status) + bytes(8)


def user(name, alias="", location="", language="", ansi=True):
    record = bytearray(1024)
    record[4:40] = field(name, 36)
    record[40:76] = field(alias, 36)
    record[76:102] = field(location, 26)
    record[551:567] = field(language, 16)
    record[608:612] = struct.pack("<I", 2 if ansi else 0)
    return bytes(record)


def telnet(*codes):
    return bytes(codes)


CONFIG = b"""[system]
sysop_name = "Sam Sysop"
node_count = 8
hide_sysop = false
text_path = "TEXT/"
charset = "auto"

[[logon]]
module = "notify_check"
params = ["Logging", "on"]

[menu]
activity = "Reading the main menu"

[[menu.entry]]
key = "W"
text = "Who's online"
module = "who_online"
params = ["5"]

[[menu.entry]]
key = "G"
text = "Goodbye"
action = "goodbye"
"""

OVERFLOW = b"\x1b[99999999999~"
FLOOD = b"M3\rx\r" * 400 + b"\r"

corpora = {
    "key_reader": {
        # settings: piece size - 1 (bits 0-3), Escape waits (bit 4); line limit, bit 7 digits
        "typed_name": b"\x00\x20" + b"Ann Smith\x08h\r",
        "cursor_and_function_keys": b"\x0f\x20" + b"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[1;5C\x1bOP\x1bO5Q\x1b[[A\x1b[15~\x1b[24~\x1b[Z\r",
        "csi_number_overflow": b"\x0f\x20" + OVERFLOW,
        "csi_number_overflow_bytewise": b"\x00\x20" + OVERFLOW + b"\x1b[4294967306~\x1b[2147483648~",
        "escape_key_and_waits": b"\x10\x20" + b"\x1bx\x1b\x1b[\x1b",
        "digits_only": b"\x03\x82" + b"12a3\x08\x7f45\r9\r",
        "enter_forms": b"\x07\x10" + b"ab\r\ncd\r\0ef\n\r\r\n",
        "long_and_private_params": b"\x0f\x20" + b"\x1b[" + b"1;" * 20 + b"~\x1b[?25h\x1b[1 q\x1b[<0;5;5M",
    },
    "telnet": {
        # settings: piece size - 1
        "negotiation_and_text": b"\x03" + telnet(IAC, DO, 1, IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE)
        + b"hi\r\0there\r\n" + telnet(IAC, IAC) + b"\xfe",
        "naws_bytewise": b"\x00" + telnet(IAC, SB, 31, 0, 200, 255, 255, 0, 50, IAC, SE, IAC, WILL, 24) + b"x",
        "compress_asked": b"\x07" + telnet(IAC, WILL, 86, IAC, SB, 86, IAC, SE) + b"x\x9c\x01\x02" * 4,
        "csi_number_overflow": b"\x00" + OVERFLOW,
        "unended_subnegotiation": b"\x05" + telnet(IAC, SB, 24, 0) + b"x" * 300,
        "terminal_type": b"\x00" + telnet(IAC, WILL, 24, IAC, SB, 24, 0) + b"xterm-256color" + telnet(IAC, SE),
        "commands": b"\x02" + telnet(IAC, 244, IAC, 243, IAC, 246, IAC, 241, IAC, WONT, 3, IAC, DONT, 0),
        "window_sizes_odd": b"\x04" + telnet(IAC, SB, 31, 0, 0, 0, 0, IAC, SE, IAC, SB, 31, 255, 255, 255, 255, 255, 255,
                                              255, 255, IAC, SE, IAC, SB, 31, 0, 80, 0, 24, 0, IAC, SE,
                                              IAC, SB, 31, 3, 232, 1, 244, IAC, SE, IAC, SB, 31, 0, 9, 0, 4, IAC, SE),
    },
    "terminal_probe": {
        # settings: piece size - 1; then what the terminal sends while the probe waits
        "utf8_answers": b"\x00\x1b[12;2R\x1b[25;80R",
        "cp437_answers_keys_between": b"\x00Ann\x1b[1;3R\x1b[A\x1b[50;132R",
        "garbage_and_huge": b"\x02\x1b[;R\x1b[0n\x1b[99999999999;99999999999R",
        "cut_short": b"\x00\x1b[3;4",
    },
    "charset": {
        # settings: piece size - 1
        "german_and_boxes": b"\x00" + "Grüße ░▒▓ ─│┼ £ß".encode("utf-8"),
        "invalid_utf8": b"\x02" + b"\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xff\xfe\xe2\x82",
        "every_cp437_byte": b"\x0a" + bytes(range(256)),
        "not_in_cp437": b"\x01" + "€ 日本 🙂 \u200b".encode("utf-8"),
    },
    "caller_line": {
        # settings: bit 0 telnet, bit 1 UTF-8
        "name_and_password": b"\x00" + b"Ann Smith\rsecret\r",
        "telnet_utf8_caller": b"\x03" + telnet(IAC, DO, 1, IAC, DO, 3, IAC, WILL, 0) + "Jürgen\r\0".encode("utf-8"),
        "csi_number_overflow": b"\x00" + OVERFLOW + b"\r",
        "csi_number_overflow_telnet": b"\x01" + OVERFLOW + b"\r\0",
        "lone_escape_at_hang_up": b"\x02" + b"abc\x1b",
        "compress_asked": b"\x01" + telnet(IAC, SB, 86, IAC, SE) + b"Ann\r",
        "window_size_reports": b"\x01" + telnet(IAC, WILL, 31, IAC, SB, 31, 0, 132, 0, 50, IAC, SE) + b"An"
        + telnet(IAC, SB, 31, 255, 255, 255, 255, 255, 255, 255, 255, IAC, SE) + b"n\r"
        + telnet(IAC, SB, 31, 0, 0, 0, 0, IAC, SE) + b"\r",
    },
    "pipe_colour": {
        "notice": b"|15Ann Smith |07(node 2)|08: |07hello there",
        "cut_codes": b"|1\0|\0a|",
        "every_kind_of_code": b"|09|99|24|16|23x|00|15|7|a|||",
    },
    "node_files": {
        # settings: node count, this node
        "four_nodes": parts(b"\x04\x01", online("Ann Smith", "Leeds, UK", -2) + online() + online("Bob", "Boston", -1),
                            b"Reading mail   ", b"Chatting with the sysop"),
        "record_cut_short": parts(b"\x03\x02", online("Ann", "Leeds", 0) + online("Bob", "Boston")[:40],
                                  b"", b""),
        "unsealed_fields_and_odd_status": parts(b"\x02\x01", b"N" * 36 + b"L" * 18 + struct.pack("<h", 7) + bytes(8)
                                                + b"M" * 36 + b"K" * 18 + struct.pack("<h", -32768) + bytes(8),
                                                b"A" * 40, b"\x07beep\x1b[2J"),
        "many_nodes_small_table": parts(b"\xff\xc8", online("Ann"), b"x\ny", b"   "),
        "no_nodes": parts(b"\x00\x00", b"", b"", b""),
    },
    "notices": {
        # settings: this node - 1
        "two_notices": parts(b"\x00", b"|15Ann |07(node 2)|08: |07hello\n|15Bob |07(node 3)|08: |07hi\n", b"\r",
                             b"Reading_mail \"now\"", b"|15Cy |07(node 4)|08: |07third"),
        "torn_line_then_another": parts(b"\x01", b"Ann has l", b"\r", b"", b"|15Ann (node 2): second"),
        "long_lines_and_line_ends": parts(b"\x02", b"x" * 300 + b"\n\r\n\n" + b"y\rz\r\n" + b"a\0b\n" + b"|" * 119 + b"\n",
                                          b"xyz\x1b[A\r", b"word " * 60, b"a" * 200),
        "caller_hangs_up_unread": parts(b"\x00", b"notice\n", b"", b"Logging on", b""),
        "huge_file": parts(b"\x00", b"|15Flood |07(node 2)|08: |07x\n" * 2300, b"\r", b"", b"one more"),
    },
    "screen_file": {
        # settings: bit 0 ANSI, bit 1 the language's directory used, bit 2 text directory as given
        "language_screen_ansi": parts(b"\x03", b"GERMAN", b"\0" * 120, b"\x1b[2J\x1b[1;33mWer ist da\r\n\r\n\x1a hidden", b""),
        "default_screen_ascii": parts(b"\x00", b"", b"", b"Who is on\n\n\n\x07\x08\x0c", b""),
        "language_reaching_out": parts(b"\x01", b"../etc", b"", b"x\n", b""),
        "language_file_cut_in_field": parts(b"\x01", b"SHORT", b"P" * 115, b"x\n", b""),
        "text_dir_too_long": parts(b"\x04", b"", b"", b"x", b"/" + b"a" * 70 + b"/"),
        "text_dir_without_slash": parts(b"\x04", b"", b"", b"x", b"/tmp"),
        "many_lines": parts(b"\x01", b"", b"", b"\n" * 3000, b""),
    },
    "host_context": {},
    "system_config": {
        "as_init_writes_it": CONFIG,
        "node_counts": CONFIG.replace(b"node_count = 8", b"node_count = 99999999999999999999"),
        "node_count_zero": CONFIG.replace(b"node_count = 8", b"node_count = 0"),
        "node_count_fraction": CONFIG.replace(b"node_count = 8", b"node_count = 1.5"),
        "control_in_name": CONFIG.replace(b'"Sam Sysop"', b'"Sam\\u0007Sysop"'),
        "not_in_cp437": CONFIG.replace(b'"Sam Sysop"', "\"Sam €\"".encode("utf-8")),
        "no_goodbye": CONFIG.replace(b'action = "goodbye"', b'module = "logoff_notice"'),
        "module_with_path": CONFIG.replace(b'"who_online"', b'"../bin/sh"'),
        "deep_nesting": b"[system]\nx = " + b"[" * 2000 + b"]" * 2000 + b"\n",
        "long_text_path": CONFIG.replace(b'"TEXT/"', b'"' + b"t" * 80 + b'"'),
        "key_twice": CONFIG.replace(b'key = "G"', b'key = "w"'),
        "unknown_key": CONFIG + b"\n[extra]\nkey = 1\n",
        "log_and_login": CONFIG + b"\n[log]\nto = \"file\"\nfile = \"logs/nodehost.log\"\n\n[login]\n"
        b"failure_delay = 2.5\nnodes_per_user = 2\nidle_logoff = 600\nidle_warning = 60\n",
        "login_odd_times": CONFIG + b"\n[login]\nfailure_delay = nan\nidle_logoff = 1e300\nidle_warning = -0.0\n",
        "idle_warning_not_shorter": CONFIG + b"\n[login]\nidle_logoff = 0.001\nidle_warning = 0.001\n",
        "short_idle_logoff": CONFIG + b"\n[login]\nidle_logoff = 0.0004\n",
        "log_file_odd": CONFIG + b"\n[log]\nto = \"syslog\"\nfile = \"dir/\"\n",
        "address_exemptions": CONFIG + b"\n[login]\naddress_exempt = [\"192.0.2.7\", \"10.0.0.0/8\", \"2001:db8::/32\", "
        b"\"::ffff:198.51.100.0/120\", \"0.0.0.0/0\", \"::/0\"]\n",
        "address_exemptions_odd": CONFIG + b"\n[login]\naddress_exempt = [\"10.0.0.1/8\", \"10.0.0.0/+8\", \"10.0.0.0/008\", "
        b"\"fe80::1%eth0/64\", \"10.0.0.0/\", \"/8\", \"10.0.0.0/4294967304\"]\n",
    },
    "main_menu": {
        # settings: rows, columns (16 bits each, high byte first); then nodehost.toml
        "usual_screen": b"\x00\x18\x00\x50" + CONFIG,
        "smallest_screen": b"\x00\x05\x00\x0a" + CONFIG,
        "many_entries_paged": b"\x00\x08\x00\x28" + CONFIG + b"".join(
            b'\n[[menu.entry]]\nkey = "%c"\ntext = "%s"\nmodule = "who_online"\n' % (k, b"An entry " * 8)
            for k in b"ABCDEFHIJKLMNOPQRSTUVXYZ0123456789"),
        "implausible_size": b"\xff\xff\x00\x00" + CONFIG,
        "sign_keys": b"\x00\x19\x00\x50" + CONFIG.replace(b'key = "W"', b'key = "?"').replace(b'key = "G"', b'key = "~"'),
    },
    "sign_up": {
        # parts: settings (bit 0 approval, bit 1 telnet), USERS.DAT, the caller's keys
        "open_with_wrong_answers": parts(b"\x00", user("Ann Smith", "Annie") + user("Bob"),
                                         b"annie\rCa\x01rol\rCarol\rBOB\r\rLeeds\rmaybe\rn\rshort\rlong enough\rlong enough\r"),
        "approval": parts(b"\x01", user("Ann Smith"), b"Dee\rDeedee\rYork\r\rlong enough\rlong enough\r"),
        "passwords_differ_then_hang_up": parts(b"\x00", b"", b"Eve\r\rHere\rYES\rlong enough\rlong enougH\r"),
        "telnet_and_escapes": parts(b"\x02", user("Ann Smith"),
                                    bytes([255, 251, 1]) + b"\x1b[2JFay\x1b[A\r\x7f\x08\rThere\r" + b"x" * 300 + b"\r"),
        "names_of_deleted_records": parts(b"\x00", bytes(1024) + user("Gus", "Gee"), b"\r \r gus\rGus \rHal\rgee\r\r"),
    },
    "user_base": {
        # parts: USERS.DAT, a name to look up
        "two_users": parts(user("Ann Smith", "Annie", "Leeds, UK") + user("Bob", ""), b"ann smith"),
        "record_cut_short": parts(user("Ann Smith") + user("Bob")[:500], b"Bob"),
        "fields_without_nul": parts(b"Z" * 1024 + user("Cy"), b"Z" * 35),
        "empty_name": parts(user("") + user("Dee"), b""),
    },
    "who_online": {
        # settings: flags, this node, node count, -, refresh, idle polls
        "message_sent": parts(b"\x01\x01\x04\x00\x00\x00",
                              online("Fuzz Caller", "Here", -2) + online() + online("Bob", "Boston", -1),
                              b"\x1b[2J|15Who\r\n\r\n", user("Fuzz Caller", "Fuzzy") + user("Bob", "Bobby"),
                              b"Checking who's online\n\nChatting", b"M3\rhello Bob\r\r"),
        "typed_ahead_message_flood": parts(b"\x01\x01\x04\x00\x00\x00",
                                           online("Fuzz Caller") + online() + online("Bob"), b"", b"", b"", FLOOD),
        "timed_redraws": parts(b"\x11\x01\x03\x00\x01\x3f", online("Fuzz Caller") + online("Sam"), b"", b"", b"", b""),
        "sysop_hidden_no_aliases": parts(b"\x0e\x02\x03\x00\x00\x00",
                                         online("The Sysop") + online("Fuzz Caller") + online("Cy"), b"",
                                         user("The Sysop", "God") + user("Cy", "Cyan"), b"", b"M1\rhi\rM3\r\x1b[A\r"),
        "bad_targets_ascii": parts(b"\x00\x05\x05\x00\x00\x00", online("A") + online("B"), b"Who\n",
                                   b"", b"", b"M5\rM0\rM99\rM2\r\rM4\rx\rq"),
        "keys_with_number_overflow": parts(b"\x01\x01\x02\x00\x00\x00", online("Fuzz Caller") + online("Bob"), b"",
                                           b"", b"", b"M" + OVERFLOW + b"2\r" + OVERFLOW + b"\r\r"),
        "pages_on_a_small_screen": parts(b"\x01\x01\x3c\x00\x00\x00\x19\x19", online("Fuzz Caller") * 60, b"", b"",
                                         b"", b" \r"),
        "window_resized_between_redraws": parts(b"\x11\x02\x28\x00\x01\x3f\x28\x06",
                                                online("Ann") + online("Fuzz Caller") * 39, b"", b"", b"", b""),
        "narrow_and_widened": parts(b"\x11\x02\x1e\x00\x01\x3f\x14\x14\x28\x50",
                                    online("Ann") + online("Fuzz Caller") * 29, b"", b"", b"", b"\x1b[U\x1b[V"),
        "implausible_rows": parts(b"\x01\x01\x1e\x00\x00\x00\x01\xff", online("Ann") * 30, b"", b"", b"", b"  \r"),
        "message_to_node_105": parts(b"\x01\x01\x96\x00\x00\x00\x32\x32", online("Fuzz Caller") + online("Bob") * 149,
                                     b"", b"", b"", b"M105\rhello 105\rM999\rM1000\r\r"),
        "most_nodes": parts(b"\x21\x07\xe7\x03\x00\x00\x18\x18", online("Cy") * 20, b"", user("Cy", "Cyan"), b"",
                            b"M012\rx\r\r"),
        "message_flood_on_999_nodes": parts(b"\x21\x07\xe7\x03\x00\x00\x18\x18", online("Cy") * 20, b"",
                                            user("Cy", "Cyan"), b"", b"M3\rx\r" * 100),
        "many_nodes": parts(b"\x01\xc8\xfa\x00\x00\x00", online("Ann") * 250, b"", user("Ann", "A" * 40), b"x\n" * 250,
                            b"M99\rhi\r\r"),
    },
}


def ws_frame(payload, opcode=1, fin=True, masked=True, mask=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    bit = 0x80 if masked else 0
    if length < 126:
        head += bytes([bit | length])
    elif length < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", length)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", length)
    if not masked:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgrade(origin=b"http://127.0.0.1", version=b"13", path=b"/"):
    return (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " + version +
            b"\r\nOrigin: " + origin + b"\r\n\r\n")


# web_line: requests, then the browser's frames once the line is open.
corpora["web_line"] = {
    "page_and_assets_on_one_connection": b"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /xterm.js?v=1 HTTP/1.1\r\nHost: a\r\n\r\n"
    b"HEAD /who.json HTTP/1.1\r\nHost: a\r\n\r\nGET /who HTTP/1.0\r\n\r\n",
    "header_past_the_limit": b"GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n",
    "small_headers_past_the_limit": b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X: 1\r\n" * 2000 + b"\r\n",
    "head_of_the_limit_then_another": b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"v" * (8192 - 32) + b"\r\n\r\n"
    b"GET /who.json HTTP/1.1\r\nHost: a\r\n" + b"X: 1\r\n" * 1500 + b"\r\n",
    "body_and_bad_method": b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabcd",
    "chunked_body": b"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "upgrade_from_another_page": upgrade(origin=b"http://evil.example"),
    "upgrade_of_version_8": upgrade(version=b"8"),
    "frame_before_the_answer": upgrade() + ws_frame(b"kx"),
    "keys_sizes_and_close": upgrade() + SEP + ws_frame(b"s80x24") + ws_frame(b"kAnn Smith\r") + ws_frame(b"s65535x0")
    + ws_frame(b"s99999x1") + ws_frame(b"k\xff\xff") + ws_frame(b"x") + ws_frame(struct.pack(">H", 1000), opcode=8),
    "fragments_pings_and_binary": upgrade(origin=b"https://bbs.example.org") + SEP + ws_frame(b"kab", fin=False)
    + ws_frame(b"", opcode=9) + ws_frame(b"cd", opcode=0) + ws_frame(b"\x00\x01", opcode=2) + ws_frame(b"ping", opcode=9),
    "unmasked_frame": upgrade() + SEP + ws_frame(b"kx", masked=False),
    "message_past_the_limit": upgrade() + SEP + ws_frame(b"k" + b"a" * 70000),
    "invalid_utf8_text": upgrade() + SEP + ws_frame(b"k\xc0\xaf\xed\xa0\x80"),
    "frame_length_overflow": upgrade() + SEP + b"\x81\xff" + b"\xff" * 8 + b"\x00" * 4,
}


def host_context(fill=b"A", magic=b"NLCTX01\0", size=None):
    data = magic + fill * (1620 // len(fill))
    return data[:size] if size is not None else data


corpora["host_context"] = {
    "unsealed_fields": host_context(),
    "zeroes": host_context(fill=b"\0"),
    "other_magic": host_context(magic=b"NLCTX02\0"),
    "cut_short": host_context(size=1000),
}

STORE_HEADER = b"NODELINK-MESSAGES 1 Ann Smith\n"
corpora["message_store"] = {
    "waiting_and_history": STORE_HEADER
    + b"H\t1766260000\tu\t2\tBob Jones\tBobby\tseen |12once\n"
    + b"W\t1766260060\ts\t0\tSys Op\t\tClosing at ten\n"
    + b"W\t1766260120\to\t0\t\t\ta line of another program\n",
    "cut_short": STORE_HEADER + b"W\t1766260000\tu\t2\tBob",
    "damaged_after_good_lines": STORE_HEADER
    + b"H\t1766260000\tu\t2\tBob Jones\tBobby\tseen |12once\n"
    + b"W\t1766260060\ts\t0\tSys Op\t\tClosing at ten\n"
    + b"W\t1766260120\to\t0\t\t\ta line of an\0\0\0\0\0\0\0\0ogram\n",
    "another_users": b"NODELINK-MESSAGES 1 Bob Jones\nW\t1\tu\t2\tAnn\t\thi\n",
    "numbers_overflowing": STORE_HEADER + b"W\t99999999999999999999999\tu\t-1\tBob\t\thi\n",
    "notice_lines": b"|15Annie |07(node 3)|08: |07hi\nAnnie has logged off node 3\n|15Sys |07(sysop)|08: |07x\n",
}

for target, seeds in corpora.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
