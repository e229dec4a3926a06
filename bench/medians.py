"""Medians of the figures a bench script gathers, one line per sample:
`LABEL: KEY VALUE KEY VALUE ...` (a key may end in a colon). Prints one line per label
and returns the medians by label."""
import statistics
import sys


def medians(path):
    rows = {}
    for line in open(path):
        label, _, rest = line.partition(": ")
        words = rest.split()
        sample = {words[i].rstrip(":"): float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
        rows.setdefault(label, []).append(sample)
    result = {}
    for label, samples in rows.items():
        result[label] = {k: statistics.median(s[k] for s in samples) for k in samples[0]}
        print(label + ": " + " ".join(f"{k} {v:g}" for k, v in result[label].items()))
    return result


if __name__ == "__main__":
    medians(sys.argv[1])
