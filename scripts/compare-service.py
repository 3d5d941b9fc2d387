#!/usr/bin/env python3
"""Posts every photo of a corpus to a running faceprobe-serve (?normalised=1)
and checks each answer against faceprobe's output for the same file
(record, or error line and message), the normalised image it wrote, and
faceprobe-batch's JSON line (every field the two share).
Usage: compare-service.py URL CORPUS FACEPROBE_OUT_DIR BATCH_JSONL
Prints one line per difference and a summary; exits 1 on any difference."""
import base64
import concurrent.futures
import json
import os
import sys
import urllib.error
import urllib.request

url, corpus, faceprobe_dir, jsonl = sys.argv[1:5]
batch = {}
with open(jsonl, encoding="utf-8") as lines:
    for line in lines:
        value = json.loads(line)
        batch[os.path.basename(value["path"])] = value
SHARED = ["landmarks", "brightness", "angles", "pose", "photo_size", "faces", "face_box",
          "photo_landmarks", "quality", "message"]


def post(name):
    with open(os.path.join(corpus, name), "rb") as photo:
        request = urllib.request.Request(url + "/analyse?normalised=1", data=photo.read(),
                                         method="POST")
    try:
        with urllib.request.urlopen(request, timeout=300) as answer:
            return name, answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return name, error.code, error.read().decode(errors="replace")


def differences(name, code, answer):
    if code != 200:
        return [f"{code} {answer}"]
    found = []
    with open(os.path.join(faceprobe_dir, name + ".out"), encoding="utf-8") as out:
        expected = out.read().rstrip("\n")  # as the shell's $(cat) reads it
    got = answer.get("record") if answer["status"] == "ok" else answer["status"] + (
        "\n" + answer["message"] if answer.get("message") else "")
    if got != expected:
        found.append("the record or status is not faceprobe's")
    if answer["status"] == "ok":
        stem = os.path.splitext(name)[0]
        with open(os.path.join(faceprobe_dir, stem + "_resize.jpg"), "rb") as image:
            if base64.b64decode(answer["normalised_jpeg"]) != image.read():
                found.append("another normalised image")
    for key in SHARED:
        if answer.get(key) != batch[name].get(key):
            found.append(f"{key} is not faceprobe-batch's")
    return found


names = sorted(os.listdir(corpus))
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for name, code, answer in pool.map(post, names):
        for difference in differences(name, code, answer):
            print(f"faceprobe-serve differs: {name}: {difference}")
            failed = 1
if not failed:
    print(f"faceprobe-serve answers faceprobe's records, normalised images and the batch's "
          f"fields for {len(names)} photos")
sys.exit(failed)
