"""Four threads running small functions at once, contending for the interpreter lock."""

import threading


def checksum(text):
    total = 0
    for ch in text:
        total = (total * 31 + ord(ch)) & 0xFFFFFFFF
    return total


def label(index):
    return f"item-{index}"


def work(index, results):
    results[index] = sum(checksum(label(i)) for i in range(index, index + 24_000))


def run():
    results = [0] * 4
    threads = [threading.Thread(target=work, args=(i, results)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(results)
