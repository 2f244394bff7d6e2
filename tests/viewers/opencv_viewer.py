#!/usr/bin/python3
"""Reads frames of an MJPEG stream with OpenCV and reports what it decoded.

Usage: opencv_viewer.py URL COUNT
Prints one line per decoded frame, "frame WIDTHxHEIGHT MD5", and exits 0
when COUNT frames were read, 1 when the stream ended or failed first.

OpenCV reads HTTP through ffmpeg's libraries, whose multipart reader cuts a
part wherever CR LF "--" occurs inside a JPEG unless it is told to match the
whole boundary; OPENCV_FFMPEG_CAPTURE_OPTIONS passes that option (key;value,
pairs separated by |) and must be set before the capture is opened.
"""
import hashlib
import os
import sys

os.environ.setdefault("OPENCV_FFMPEG_CAPTURE_OPTIONS", "strict_mime_boundary;1")

import cv2  # noqa: E402  (reads the environment when it opens a capture)


def main():
    url, wanted = sys.argv[1], int(sys.argv[2])
    capture = cv2.VideoCapture(url, cv2.CAP_FFMPEG)
    if not capture.isOpened():
        print("could not open", url, file=sys.stderr)
        return 1
    for _ in range(wanted):
        ok, image = capture.read()
        if not ok:
            print("the stream ended early", file=sys.stderr)
            return 1
        height, width = image.shape[:2]
        print("frame %dx%d %s" % (width, height, hashlib.md5(image.tobytes()).hexdigest()), flush=True)
    capture.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
