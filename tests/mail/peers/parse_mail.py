# Reads one received message with Python's email package and prints what the
# interoperability test checks, one fact per line:
#   HEADER <name>: <value>      every header in order
#   DATE <valid 0/1> <offset minutes, or "none" for "-0000"> <epoch seconds>
#   PART <content type> <charset>
#   TEXT <line>                  lines of the text part, decoded with its charset
#   ATTACH <filename> <hex of the decoded bytes>
#   DEFECTS <count>
import datetime
import email
import email.policy
import email.utils
import sys

with open(sys.argv[1], "rb") as f:
    raw = f.read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
for name, value in msg.items():
    print("HEADER %s: %s" % (name, str(value).replace("\n", "\\n")))
try:
    dt = email.utils.parsedate_to_datetime(str(msg["Date"]))
    offset = dt.utcoffset()
    date_defects = len(msg["Date"].defects)
    if offset is None:  # "-0000": the time is UTC, the local zone untold
        dt = dt.replace(tzinfo=datetime.timezone.utc)
    print("DATE %d %s %d" % (1 if date_defects == 0 else 0,
                             str(int(offset.total_seconds() // 60)) if offset is not None else "none",
                             int(dt.timestamp())))
except Exception as e:
    print("DATE 0 0 0 %s" % e)
defects = len(msg.defects)
for part in msg.walk():
    if part.is_multipart():
        continue
    defects += len(part.defects)
    if part.get_content_disposition() == "attachment":
        print("ATTACH %s %s" % (part.get_filename(), part.get_payload(decode=True).hex()))
    else:
        print("PART %s %s" % (part.get_content_type(), part.get_content_charset()))
        for line in part.get_content().splitlines():
            print("TEXT " + line)
print("DEFECTS %d" % defects)
