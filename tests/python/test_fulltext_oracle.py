"""Full-text search against a model written here. Random texts (ASCII and non-ASCII words, mixed
case, punctuation, numbers, repeated words, empty strings, tokens around the 40-byte limit, values
that are not strings) are written by transactions (some rolled back), the bulk loader, VTQL ADD,
UPDATE and DELETE, upsert, upsert_many and delete, into four indexes: one made before the data, one
with English stop words made after it, one with ASCII folding made after writes of every kind, and
one made by VTQL with English stemming, stop words and folding. The database is reopened between
rounds (or kept in memory). After each round the query forms of the search text (words, words the
analyzer cuts into phrases, quoted phrases with slop or prefix, signs, AND, OR and NOT, groups,
boosts, match-all, ranges and term sets, escapes, the node-id field) are asked through hybrid
search's text branch and compared with the model: which nodes match, each node's BM25 score in
32-bit arithmetic where the statistics are known (after a creation or a reopen: deleted documents
count until a merge drops them), and the order, best first. SQLite's FTS5 gives a second answer for
the forms whose meaning it shares (ASCII words with OR, AND and NOT, exact phrases). Everything is
seeded, so a failure names a query to run again; long seed ranges run with VETCH_SLOW_TESTS=1."""
import os
import random
import re
import sqlite3
import threading
import unicodedata

import numpy as np
import pytest

import vetchdb

SLOW = os.environ.get("VETCH_SLOW_TESTS") == "1"
f32 = np.float32

ENGLISH_STOP = frozenset(
    "a an and are as at be but by for if in into is it no not of on or such that the their then there these "
    "they this to was will with".split())
ENGLISH = {"language": "english", "stemming": False, "ascii_folding": False}  # stop words only


class Analyzer(frozenset):
    """What an index's analyzer does after lower-casing: drop its stop words (the set itself), fold
    (the non-ASCII characters of the texts that have a folding; the others have none) and stem (the
    English Snowball stems of the texts' words that have one; the others are their own stems)."""
    FOLDING = {"²": "2", "ß": "ss", "é": "e", "ï": "i", "ü": "u"}
    STEMS = {"apple": "appl", "apples": "appl", "cafes": "cafe", "cities": "citi", "city": "citi", "clouds": "cloud",
             "generously": "generous", "naive": "naiv", "rivers": "river", "running": "run", "runs": "run",
             "strasse": "strass"}

    def __new__(cls, stop_words=(), fold=False, stem=False):
        analyzer = super().__new__(cls, stop_words)
        analyzer.fold, analyzer.stem = fold, stem
        return analyzer


PLAIN = Analyzer()

# Words of the texts. Every character is a letter, a decimal digit or another number, so the
# tokenizer of the model and the engine's agree on them whatever their Unicode versions.
VOCAB = ["apple", "Apple", "APPLE", "river", "stone", "cloud", "tiger", "apricot", "riverbank",
         "the", "and", "is", "not", "of", "to", "The",
         "café", "CAFÉ", "naïve", "Straße", "über", "ÜBER", "ΣΟΦΙΑ", "σοφια", "日本語", "東京", "İstanbul",
         "привет", "ПРИВЕТ", "42", "3", "x86", "½", "²", "alpha2",
         "a" * 39, "a" * 40, "é" * 19 + "a", "é" * 20, "b" * 60,
         "apples", "running", "runs", "Cities", "city", "rivers", "clouds", "generously", "cafés"]
SEPARATORS = [" ", " ", " ", "  ", ", ", ". ", "-", "_", "!", "?", "'", '"', "\n", "\t", " / ", "…", "—",
              "\u00a0", "😀", "€", "(", ")"]
ABSENT = ["zebra", "Zebra", "ünknown"]  # words no text holds


# ---- the analyzer ----

def alphanumeric(c):
    if c < "\x80":
        return c.isalnum()
    category = unicodedata.category(c)
    return category[0] == "L" or category in ("Nd", "Nl", "No")


def analyze(text, analyzer=frozenset()):
    """The (position, term) pairs of a text: maximal alphanumeric runs, positions counted over every
    run; runs of 40 UTF-8 bytes or more and stop words dropped, keeping their positions; lower case by
    each character's full mapping, without context; then folded and stemmed as `analyzer` says."""
    pairs, position, i = [], -1, 0
    while i < len(text):
        if not alphanumeric(text[i]):
            i += 1
            continue
        j = i
        while j < len(text) and alphanumeric(text[j]):
            j += 1
        position += 1
        word, i = text[i:j], j
        if len(word.encode()) >= 40:
            continue
        term = word.lower() if word.isascii() else "".join(c.lower() for c in word)
        if term in analyzer:
            continue
        if getattr(analyzer, "fold", False) and not term.isascii():
            term = "".join(Analyzer.FOLDING.get(c, c) for c in term)
        if getattr(analyzer, "stem", False):
            term = Analyzer.STEMS.get(term, term)
        pairs.append((position, term))
    return pairs


class Doc:
    def __init__(self, text, analyzer):
        pairs = analyze(text, analyzer)
        self.length = len(pairs)
        self.positions = {}
        for position, term in pairs:
            self.positions.setdefault(term, []).append(position)


# ---- BM25 in 32-bit floats ----

def fieldnorm_length(n):
    """The length a field length is stored as: exact below 40, rounded down to the table above."""
    if n < 40:
        return n
    table = [24 + ((8 + (i - 40) % 8) << (1 + (i - 40) // 8)) for i in range(40, 256)]
    return max(x for x in [39] + table if x <= n)


def idf(docs, n):
    return f32(np.log(f32(1) + (f32(docs - n) + f32(0.5)) / (f32(n) + f32(0.5))))


def bm25(weight, average, length, tf):
    cache = (f32(fieldnorm_length(length)) * f32(0.75) / average + f32(0.25)) * f32(1.2)
    tf = f32(tf)
    return float(tf / (cache + tf) * weight)


# ---- queries: the text and the model's tree ----
# Model trees: ("term", t), ("phrase", [(position, term)], slop, prefix), ("all",), ("id", node id),
# ("clause", [(occur, tree)]), ("boost", tree, factor). Occurrences: "should", "must", "not".

class Unscored(Exception):
    """A form whose score the model does not compute (the phrase count of a sloppy phrase depends on
    the order the engine intersects its terms in); its matches are still checked."""


def literal(text, analyzer, slop=0, prefix=False):
    pairs = analyze(text, analyzer)
    if prefix and len(pairs) < 2:
        return ("error", "does not produce at least two terms")
    if len(pairs) >= 2:
        return ("phrase", pairs, slop, prefix)
    return ("term", pairs[0][1]) if pairs else ("clause", [])


def only_excluding(tree):
    while tree[0] == "boost":
        tree = tree[1]
    if tree[0] != "clause":
        return False
    return all(occur == "not" or only_excluding(child) for occur, child in tree[1])


def simplify(tree):
    if tree[0] != "clause":
        return tree
    entries = []
    for occur, child in tree[1]:
        child = simplify(child)
        if child[0] == "clause" and occur != "not" and all(o == occur for o, _ in child[1]):
            entries.extend(child[1])
        else:
            entries.append((occur, child))
    return ("clause", entries)


def trim(tree):
    if tree[0] != "clause":
        return tree
    entries = [(occur, t) for occur, t in ((o, trim(c)) for o, c in tree[1]) if t is not None]
    return ("clause", entries) if entries else None


class Model:
    """The live documents of one index, by node id, and the evaluation of a model tree over them."""

    def __init__(self, texts, analyzer):
        self.docs = {node: Doc(text, analyzer) for node, text in texts.items()}
        self.count = len(self.docs)
        self.average = f32(sum(d.length for d in self.docs.values())) / f32(self.count) if self.docs else None

    def term_weight(self, terms):
        total = f32(0)
        for term in terms:
            total = f32(total + idf(self.count, sum(term in d.positions for d in self.docs.values())))
        return f32(f32(2.2) * total)

    def evaluate(self, tree):
        """{node: score} of the matching nodes; a score is None where the model does not compute it."""
        kind = tree[0]
        if kind == "term":
            weight = self.term_weight([tree[1]])
            return {node: bm25(weight, self.average, d.length, len(d.positions[tree[1]]))
                    for node, d in self.docs.items() if tree[1] in d.positions}
        if kind == "id":  # one raw term per document, without frequencies: length 1, tf 1
            weight = f32(f32(2.2) * idf(self.count, 1))
            return {tree[1]: bm25(weight, f32(1), 1, 1)} if tree[1] in self.docs else {}
        if kind == "range":
            def inside(term):
                low, high = tree[1], tree[2]
                b = term.encode()
                return ((low is None or (b >= low[0].encode() if low[1] else b > low[0].encode()))
                        and (high is None or (b <= high[0].encode() if high[1] else b < high[0].encode())))
            return {node: 1.0 for node, d in self.docs.items() if any(inside(t) for t in d.positions)}
        if kind == "set":
            return {node: 1.0 for node, d in self.docs.items() if any(t in d.positions for t in tree[1])}
        if kind == "all":
            return {node: 1.0 for node in self.docs}
        if kind == "phrase":
            return self.phrase(*tree[1:])
        if kind == "boost":
            return {node: None if s is None else s * tree[2] for node, s in self.evaluate(tree[1]).items()}
        entries = tree[1]
        if len(entries) == 1:
            return {} if entries[0][0] == "not" else self.evaluate(entries[0][1])
        # A match-all child is not scored as a clause: a must one matches every node and adds
        # nothing beside other musts; a should one makes every node match (adding 1) only when
        # there is no must.
        all_musts = sum(1 for o, c in entries if o == "must" and c == ("all",))
        all_shoulds = sum(1 for o, c in entries if o == "should" and c == ("all",))
        results = [(occur, self.evaluate(child)) for occur, child in entries if child != ("all",) or occur == "not"]
        musts = [r for o, r in results if o == "must"]
        shoulds = [r for o, r in results if o == "should"]
        if musts:
            nodes = set.intersection(*(set(r) for r in musts))
        elif all_musts or all_shoulds:
            nodes = set(self.docs)
            musts = [dict.fromkeys(self.docs, 1.0)] if all_musts or not shoulds else []
            shoulds += [] if all_musts or not shoulds else [dict.fromkeys(self.docs, 1.0)]
        else:
            nodes = set().union(*(set(r) for r in shoulds))
        for occur, r in results:
            if occur == "not":
                nodes -= set(r)
        out = {}
        for node in nodes:
            scores = [r[node] for r in musts + shoulds if node in r]
            out[node] = None if None in scores else sum(scores)
        return out

    def phrase(self, pairs, slop, prefix):
        pairs = sorted(pairs, key=lambda p: p[0])
        if prefix:
            fixed, (last, stem) = pairs[:-1], pairs[-1]
        else:
            fixed, last, stem = pairs, None, None
        first = fixed[0][0]
        out = {}
        for node, d in self.docs.items():
            if any(term not in d.positions for _, term in fixed):
                continue
            starts = [p - (fixed[0][0] - first) for p in d.positions[fixed[0][1]]]
            if slop:
                (o0, t0), (o1, t1) = fixed
                if any(abs((p0 - o0) - (p1 - o1)) <= slop for p0 in d.positions[t0] for p1 in d.positions[t1]):
                    out[node] = None
                continue
            count = sum(all(s + (o - first) in d.positions[t] for o, t in fixed) for s in starts)
            if count == 0:
                continue
            if prefix:
                # One fixed term: the prefix is looked for at its own offset. Several: the phrase
                # reports its end plus one, so a gap before the prefix (a dropped token) is not kept.
                step = last - first if len(fixed) == 1 else fixed[-1][0] - first + 1
                at = {s + step for s in starts if all(s + (o - first) in d.positions[t] for o, t in fixed)}
                if not any(term.encode().startswith(stem.encode()) and at.intersection(positions)
                           for term, positions in d.positions.items()):
                    continue
                if len(fixed) == 1:
                    out[node] = 1.0
                    continue
            out[node] = bm25(self.term_weight([t for _, t in fixed]), self.average, d.length, count)
        return out


# ---- random texts and queries ----

def random_text(rng):
    roll = rng.random()
    if roll < 0.05:
        return ""
    if roll < 0.08:
        return "".join(rng.choice(SEPARATORS) for _ in range(rng.randint(1, 4)))
    words = [rng.choice(VOCAB) for _ in range(rng.randint(1, 9))]
    if rng.random() < 0.3:  # a repeated word
        words.insert(rng.randrange(len(words) + 1), rng.choice(words))
    text = rng.choice(["", "", " ", "("]) + words[0]
    for word in words[1:]:
        text += rng.choice(SEPARATORS) + word
    return text


def query_word(rng, texts):
    """A bare word of the query language: a word of the texts, one no text holds, or two words joined
    by characters that belong to a query word but not to a token (the analyzer makes a phrase)."""
    roll = rng.random()
    pool = ([w for text in texts for w in text.split() if w[0] != "-"] if roll < 0.4 else []) or VOCAB
    word = rng.choice(ABSENT) if roll > 0.93 else rng.choice(pool)
    if rng.random() < 0.12:
        word += rng.choice([".", "-", ",", "!", "_", "/"]) + rng.choice(VOCAB)
    # Without the characters that end a word, and without a leading sign or regex slash.
    keep = "".join(c for c in word if c not in '^`:{}"\'[]()\\' and not c.isspace()).lstrip("-/")
    return keep if keep not in ("", "OR", "AND", "NOT", "IN") else "apple"


def unescape(raw):
    """A query word's text: a backslash is dropped, and kept before the character it escapes unless
    that is white space, a character that ends a word or a minus."""
    out, i = [], 0
    while i < len(raw):
        if raw[i] != "\\":
            out.append(raw[i])
        elif i + 1 < len(raw):
            following = raw[i + 1]
            if not (following.isspace() or following in '^`:{}"\'[]()\\-'):
                out.append("\\")
            out.append(following)
            i += 1
        i += 1
    return "".join(out)


def bound(rng, texts, analyzer):
    """A range bound or set element: a word of the texts or the vocabulary, and its one term (None
    when the analyzer does not make exactly one, which the parser refuses)."""
    word = query_word(rng, texts) if rng.random() < 0.5 else rng.choice(VOCAB)
    pairs = analyze(word, analyzer)
    return word, pairs[0][1] if len(pairs) == 1 else None


BOUND_ERROR = ("error", "Range query boundary cannot have multiple tokens: ")


def range_leaf(rng, texts, analyzer):
    (low, low_term), (high, high_term) = bound(rng, texts, analyzer), bound(rng, texts, analyzer)
    if rng.random() < 0.5:
        op = rng.choice([">", ">=", "<", "<="])
        # The text * is unbounded here too: with the other side unbounded the range is dropped.
        text, term = (low, low_term) if rng.random() < 0.8 else ("*", "*")
        if term is None:
            return f"content:{op}{text}", BOUND_ERROR
        if term == "*":
            return f"content:{op}*", ("clause", [])
        lower = (term, "=" in op) if op[0] == ">" else None
        upper = (term, "=" in op) if op[0] == "<" else None
        return f"content:{op}{text}", ("range", lower, upper)
    if rng.random() < 0.2:
        low, low_term = "*", "*"
    if rng.random() < 0.2:
        high, high_term = "*", "*"
    opening, closing = rng.choice("[{"), rng.choice("]}")
    text = f"content:{opening}{low} TO {high}{closing}"
    if low_term is None or high_term is None:
        return text, BOUND_ERROR
    lower = None if low_term == "*" else (low_term, opening == "[")
    upper = None if high_term == "*" else (high_term, closing == "]")
    return text, ("range", lower, upper) if lower or upper else ("clause", [])


def leaf(rng, texts, analyzer):
    """(text, model tree) of one leaf: a word, a quoted phrase (maybe with slop or prefix), a word
    boosted, a range or a set on the text field, a node id, or a group under the field's name."""
    roll = rng.random()
    words = list(texts.values())
    if roll < 0.5:
        word = query_word(rng, words)
        return (f"content:{word}" if rng.random() < 0.1 else word), literal(word, analyzer)
    if roll < 0.75:
        phrase = " ".join(query_word(rng, words) for _ in range(rng.randint(2, 3)))
        if rng.random() < 0.5 and words:  # a run of words taken from a text, so that it matches
            run = rng.choice(words).replace('"', " ").replace("'", " ").replace("\\", " ").split()
            if len(run) >= 2:
                start = rng.randrange(len(run) - 1)
                phrase = " ".join(run[start:start + rng.randint(2, 3)])
        quote = rng.choice(['"', '"', "'"])
        form = rng.random()
        if form < 0.2 and len(analyze(phrase, analyzer)) == 2:
            slop = rng.randint(1, 3)
            return f"{quote}{phrase}{quote}~{slop}", literal(phrase, analyzer, slop=slop)
        if form < 0.4:
            # The prefix is cut short, except where the stems of cut words would be needed.
            cut = phrase if analyzer.stem or not phrase[-1].isascii() else phrase[:len(phrase) - rng.randint(0, 3)].rstrip()
            return f"{quote}{cut}{quote}*", literal(cut, analyzer, prefix=True)
        if form < 0.45:
            return f"{quote}{quote}", ("clause", [])
        return f"{quote}{phrase}{quote}", literal(phrase, analyzer)
    if roll < 0.8:
        word = query_word(rng, words)
        factor = rng.choice(["2", "0.5", "3", "0", "1.0", "1"])
        if float(factor) == 1:
            return f"{word}^{factor}", literal(word, analyzer)
        return f"{word}^{factor}", ("boost", literal(word, analyzer), float(factor))
    if roll < 0.83:  # backslash escapes inside a word
        raw = rng.choice(["", "\\-"]) + query_word(rng, words)
        raw += rng.choice(["\\ ", "\\'", "\\:", "\\+", "\\(", "\\-", "\\\\"]) + query_word(rng, words)
        return raw, literal(unescape(raw), analyzer)
    if roll < 0.9:
        return range_leaf(rng, words, analyzer)
    if roll < 0.95:
        elements = [bound(rng, words, analyzer) for _ in range(rng.randint(0, 3))]
        text = f"content:IN [{' '.join(w for w, _ in elements)}]"
        if any(t is None for _, t in elements):
            return text, BOUND_ERROR
        return text, ("set", [t for _, t in elements])
    if roll < 0.97 and texts:
        node = rng.choice(sorted(texts))
        return f"node_id:{node}", ("id", node)
    (a, ta), (b, tb) = leaf(rng, texts, analyzer), leaf(rng, texts, analyzer)
    if same(a.removeprefix("content:"), b.removeprefix("content:")):  # equal once both name the field
        return a, ta
    return f"content:({a} {b})", ("clause", [("should", ta), ("should", tb)])


def same(a, b):
    """Whether two leaf texts make equal entries, which the parser keeps once: a boost of 1 is none."""
    return re.sub(r"\^1(\.0)?$", "", a) == re.sub(r"\^1(\.0)?$", "", b)


def with_operators(rng, texts, analyzer):
    """Two to four signed or unsigned leaves joined by AND, OR or a blank, grouped as the parser
    groups them: AND binds tighter than OR, and an operator gives an occurrence only where the leaf
    has no sign of its own."""
    entries, texts_seen = [], []
    for i in range(rng.randint(2, 4)):
        text, tree = leaf(rng, texts, analyzer)
        if any(same(text, t) for t in texts_seen):
            continue
        texts_seen.append(text)
        sign = rng.choice([None, None, "must", "not"])
        op = rng.choice([None, "AND", "OR", "OR"]) if entries else None
        entries.append((op, sign, tree, {None: "", "must": "+", "not": "-"}[sign] + text))
    if len(entries) < 2:
        return entries[0][3], leaf_tree(entries[0])
    groups = []
    for i, (op, sign, tree, _) in enumerate(entries):
        following = entries[i + 1][0] if i + 1 < len(entries) else "end"
        default = "must" if following == "AND" else "should"
        if op == "AND":
            groups[-1].append((sign or "must", tree))
        elif sign == "not" and (following == "OR" or (op == "OR" and following != "AND")):
            groups.append([("should", ("clause", [("not", tree)]))])
        elif op is None and following in (None, "end"):
            groups.append([(sign, tree)])
        else:
            groups.append([(sign or default, tree)])
    if len(groups) == 1:
        parsed = ("clause", groups[0])
    else:
        parsed = ("clause", [g[0] if len(g) == 1 else ("should", ("clause", g)) for g in groups])
    text = entries[0][3] + "".join(f" {op} {t}" if op else f" {t}" for op, _, _, t in entries[1:])
    return text, resolve(parsed)


def leaf_tree(entry):
    op, sign, tree, _ = entry
    return ("clause", [("not", tree)]) if sign == "not" else tree


def resolve(tree):
    """The parser's default occurrence for entries without one: should."""
    if tree[0] != "clause":
        return tree
    return ("clause", [(occur or "should", resolve(child)) for occur, child in tree[1]])


def random_query(rng, texts, analyzer):
    """(text, model tree before the parser's checks) over the texts {node: text}."""
    roll = rng.random()
    if roll < 0.3:
        return leaf(rng, texts, analyzer)
    if roll < 0.45:
        return with_operators(rng, texts, analyzer)
    if roll < 0.5:
        text, tree = leaf(rng, texts, analyzer)
        return f"* {text}", ("clause", [("should", ("all",)), ("should", tree)])
    entries, seen = [], set()
    for _ in range(rng.randint(2, 4)):
        sign = rng.choice(["", "", "+", "-"])
        if rng.random() < 0.2:
            (a, ta), (b, tb) = leaf(rng, texts, analyzer), leaf(rng, texts, analyzer)
            text, tree = f"({a} {b})", ("clause", [("should", ta), ("should", tb)])
            if same(a, b):
                continue
        elif rng.random() < 0.05:
            text, tree = "*", ("all",)
        else:
            text, tree = leaf(rng, texts, analyzer)
        if any(same(text, t) for t in seen):
            continue
        seen.add(text)
        if sign == "-" and rng.random() < 0.3:
            # NOT makes a clause of its leaf; a boost after the leaf boosts that clause, which then
            # excludes nothing from its neighbours.
            if tree[0] == "boost" and not text.startswith("("):
                entries.append((f"NOT {text}", ("should", ("boost", ("clause", [("not", tree[1])]), tree[2]))))
            else:
                entries.append((f"NOT {text}", ("not", tree)))
            continue
        entries.append((sign + text, ({"": "should", "+": "must", "-": "not"}[sign], tree)))
    if not entries:
        return "*", ("all",)
    if len(entries) == 1:
        text, (occur, tree) = entries[0]
        return text, ("clause", [(occur, tree)]) if occur == "not" else tree
    return " ".join(t for t, _ in entries), ("clause", [e for _, e in entries])


def first_error(tree):
    if tree[0] == "error":
        return tree[1]
    if tree[0] == "boost":
        return first_error(tree[1])
    if tree[0] == "clause":
        return next((e for e in (first_error(c) for _, c in tree[1]) if e), None)
    return None


# ---- the engine's answer and the comparison ----

def search(graph, index, text):
    """The text branch's hits, (node id, BM25 score), best first."""
    explain = graph.search_hybrid_explain(text=text, text_index=index, k=1000)
    hits = explain["hits"]
    assert explain["text"] == {"requested": 4000, "returned": len(hits), "underfilled": True}
    assert [h["text_rank"] for h in hits] == list(range(len(hits)))
    return [(hit["node_id"], hit["text_score"]) for hit in hits]


def expected_hits(model, tree):
    """The model's {node: score} for a parsed query, or the error text the parse gives."""
    if first_error(tree):
        return first_error(tree)
    if only_excluding(tree) and tree != ("clause", []):
        return "Invalid query: Only excluding terms given"
    tree = trim(simplify(tree))
    return {} if tree is None else model.evaluate(tree)


def compare(graph, index, model, text, tree, fresh, why):
    want = expected_hits(model, tree)
    if isinstance(want, str):
        with pytest.raises(RuntimeError) as refused:
            search(graph, index, text)
        assert str(refused.value).startswith("Index error: Failed to parse query: "), (why, text)
        assert want in str(refused.value), (why, text)
        return set()
    got = search(graph, index, text)
    assert sorted(n for n, _ in got) == sorted(want), (why, text, "matches", got, want)
    scores = [s for _, s in got]
    assert all(a >= b for a, b in zip(scores, scores[1:])), (why, text, "order", got)
    if fresh and None not in want.values():
        for node, score in got:
            assert abs(score - want[node]) <= 2e-6 * max(1.0, abs(want[node])), (why, text, node, score, want[node])
    return set(want)


ASCII_WORDS = [w for w in VOCAB + ABSENT if w.isascii() and len(w) < 40]


def fts5_query(rng, analyzer):
    """(our text, FTS5's text, model tree) of a query of ASCII words under OR, AND or NOT, or an
    exact phrase: the forms whose meaning FTS5's unicode61 tokenizer and query language share with
    ours, for texts of letters and numbers (a long token keeps its position in both)."""
    a, b, c = rng.sample(ASCII_WORDS, 3)
    form = rng.choice(["or", "and", "not", "phrase"])
    if form == "or":
        return f"{a} {b}", f'"{a}" OR "{b}"', ("clause", [("should", literal(a, analyzer)), ("should", literal(b, analyzer))])
    if form == "and":
        return f"+{a} +{b}", f'"{a}" AND "{b}"', ("clause", [("must", literal(a, analyzer)), ("must", literal(b, analyzer))])
    if form == "not":
        return f"+{a} -{b}", f'"{a}" NOT "{b}"', ("clause", [("must", literal(a, analyzer)), ("not", literal(b, analyzer))])
    return f'"{a} {b} {c}"', f'"{a} {b} {c}"', literal(f"{a} {b} {c}", analyzer)


def fts5_matches(texts, query):
    db = sqlite3.connect(":memory:")
    try:
        db.execute("CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'unicode61 remove_diacritics 0')")
        nodes = sorted(texts)
        db.executemany("INSERT INTO t (rowid, body) VALUES (?, ?)", [(i, texts[n]) for i, n in enumerate(nodes)])
        return sorted(nodes[row] for (row,) in db.execute("SELECT rowid FROM t WHERE t MATCH ?", (query,)))
    finally:
        db.close()


# ---- the probe ----

class Store:
    """The graph, the model of every node (label and property map) and the writes of each kind."""

    def __init__(self, rng, path):
        self.rng, self.path = rng, path
        self.graph = vetchdb.Graph.open(path) if path else vetchdb.Graph.in_memory()
        self.nodes = {}  # node id -> (label, text or a value that is not a string, or None)
        self.keys = {}  # node id -> k
        self.next_key = 0

    def value(self):
        roll = self.rng.random()
        return self.rng.choice([7, True, 2.5]) if roll < 0.06 else None if roll < 0.1 else random_text(self.rng)

    def props(self, k):
        value = self.value()
        return ({"k": k} if value is None else {"k": k, "t": value}), value

    def add(self, count, rollback=False):
        """New nodes through a transaction (committed or rolled back), the bulk loader or upsert_many."""
        road = "rollback" if rollback else self.rng.choice(["tx", "tx", "bulk", "upsert_many", "vtql"])
        if road == "vtql":
            for _ in range(count):
                self.add_by_statement()
            return
        writer = (self.graph.bulk_loader(self.rng.randint(1, 3)) if road == "bulk"
                  else None if road == "upsert_many" else self.graph.begin_transaction())
        added, requests = {}, []
        for _ in range(count):
            k, label = self.next_key, self.rng.choice(["D", "D", "E", "E", "F", "G", "G", "H"])
            self.next_key += 1
            props, value = self.props(k)
            if road == "upsert_many":
                requests.append(({"label": label, "key": "k", "props": props}, label, value, k))
            else:
                added[writer.add_node(label, props)] = (label, value, k)
        if road == "rollback":
            writer.rollback()
            return
        if road == "upsert_many":
            results = self.graph.upsert_many([r for r, *_ in requests])
            added = {node: rest for (_, node), (_, *rest) in zip(results, requests)}
        else:
            writer.finish() if road == "bulk" else writer.commit()
        for node, (label, value, k) in added.items():
            self.nodes[node], self.keys[node] = (label, value), k

    @staticmethod
    def quoted(value):
        """The VTQL literal of a value, or None for a string no literal holds unchanged (escapes are
        kept as written, so a backslash, or both quote characters, cannot be written)."""
        if not isinstance(value, str):
            return None if value is None else "true" if value is True else str(value)
        if "\\" in value or ("'" in value and '"' in value):
            return None
        return f"'{value}'" if "'" not in value else f'"{value}"'

    def add_by_statement(self):
        k, label = self.next_key, self.rng.choice(["D", "E", "F", "G"])
        self.next_key += 1
        props, value = self.props(k)
        if value is not None and self.quoted(value) is None:
            value = "stone"
        fields = f"k: {k}" + ("" if value is None else f", t: {self.quoted(value)}")
        self.graph.execute_vtql(f"ADD (n:{label} {{{fields}}})")
        (row,) = self.graph.execute_vtql(f"FIND n.id FROM (n:{label}) WHERE n.k = {k}")
        self.nodes[row["n.id"]], self.keys[row["n.id"]] = (label, value), k

    def update(self):
        """VTQL SET of the text (when a literal can hold it), a SET of another property, or an upsert
        that replaces the property map."""
        node = self.rng.choice(sorted(self.nodes))
        label, k = self.nodes[node][0], self.keys[node]
        how = self.rng.choice(["set", "other", "upsert", "delete"])
        value = self.value()
        if how == "set" and self.quoted(value) is not None:
            self.graph.execute_vtql(f"UPDATE (n:{label}) SET n.t = {self.quoted(value)} WHERE n.k = {k}")
            self.nodes[node] = (label, value)
        elif how == "other":
            self.graph.execute_vtql(f"UPDATE (n:{label}) SET n.z = 1 WHERE n.k = {k}")
        elif how == "delete":
            if self.rng.random() < 0.5:
                self.graph.execute_vtql(f"DELETE (n:{label}) WHERE n.k = {k}")
            else:
                assert self.graph.delete(label, "k", k) == node
            del self.nodes[node], self.keys[node]
        else:
            props = {"k": k} if value is None else {"k": k, "t": value}
            assert self.graph.upsert(label, "k", props)[1] == node
            self.nodes[node] = (label, value)

    def texts(self, label):
        return {node: value for node, (l, value) in self.nodes.items() if l == label and isinstance(value, str)}

    def reopen(self):
        self.graph.close()
        self.graph = vetchdb.Graph.open(self.path)


INDEXES = {"D_t": ("D", PLAIN), "E_t": ("E", Analyzer(ENGLISH_STOP)), "F_t": ("F", Analyzer(fold=True)),
           "G_t": ("G", Analyzer(ENGLISH_STOP, fold=True, stem=True))}


def check(store, fresh, why, queries=25):
    rng = store.rng
    for name, (label, analyzer) in INDEXES.items():
        if name not in fresh:
            continue
        texts = store.texts(label)
        model = Model(texts, analyzer)
        for i in range(queries):
            text, tree = random_query(rng, texts, analyzer)
            found = compare(store.graph, name, model, text, tree, fresh[name], why)
            if i % 5 == 0 and found:
                filtered(store, name, label, text, found, why)
        equal_texts(store, label, texts, why)
        if analyzer is PLAIN:
            for _ in range(queries // 3):
                text, theirs, tree = fts5_query(rng, analyzer)
                found = compare(store.graph, name, model, text, tree, fresh[name], why)
                assert sorted(found) == fts5_matches(texts, theirs), (why, text, "FTS5")


def equal_texts(store, label, texts, why):
    """FIND with an equality on the indexed property, which the full-text index does not serve: the
    nodes whose text is exactly that one."""
    for text in store.rng.sample(sorted(set(texts.values())), min(3, len(set(texts.values())))):
        if Store.quoted(text) is None:
            continue
        rows = store.graph.execute_vtql(f"FIND n.k FROM (n:{label}) WHERE n.t = {Store.quoted(text)}")
        assert sorted(row["n.k"] for row in rows) == sorted(store.keys[n] for n, t in texts.items() if t == text), \
            (why, text)


def filtered(store, name, label, text, found, why):
    """The same search with the index found by the label filter, and restricted by a property to one
    matching node and to one node that does not match."""
    explain = store.graph.search_hybrid_explain(text=text, label=label, k=1000)
    assert explain["text_index"] == name, (why, text)
    assert [h["node_id"] for h in explain["hits"]] == [n for n, _ in search(store.graph, name, text)], (why, text)
    node = store.rng.choice(sorted(found))
    hits = store.graph.search_hybrid(text=text, text_index=name, props={"k": store.keys[node]}, k=1000)
    assert [h["node_id"] for h in hits] == [node], (why, text, "filter")
    others = sorted(n for n, (l, _) in store.nodes.items() if l == label and n not in found)
    if others:
        other = store.rng.choice(others)
        assert store.graph.search_hybrid(text=text, text_index=name, props={"k": store.keys[other]}) == [], (why, text)


def create_after_data(store, label, analyzer):
    """Creates the index of a label that holds nodes already: a value that is not a string refuses
    the creation, which then registers nothing; such values are replaced and the creation repeated."""
    others = [n for n, (l, v) in store.nodes.items() if l == label and v is not None and not isinstance(v, str)]
    if others:
        with pytest.raises(RuntimeError, match="^Index error: Full-text index only supports string values$"):
            store.graph.create_index(label, "t", "fulltext", analyzer)
        assert store.graph.describe_index(f"{label}_t") is None
        for node in others:
            store.graph.upsert(label, "k", {"k": store.keys[node], "t": "stone"})
            store.nodes[node] = (label, "stone")
    store.graph.create_index(label, "t", "fulltext", analyzer)


# Seeds from 100 on keep the graph in memory, where there is no reopening.
@pytest.mark.parametrize("seed", [*range(0, 40 if SLOW else 3), *range(100, 110 if SLOW else 101)])
def test_fulltext_queries_agree_with_the_model(seed, tmp_path):
    rng = random.Random(seed)
    store = Store(rng, str(tmp_path / "db") if seed < 100 else None)
    try:
        store.graph.create_index("D", "t", "fulltext")
        store.graph.execute_vtql("CREATE INDEX ON G(t) TYPE fulltext WITH (language = 'english')")
        store.add(rng.randint(10, 30))
        create_after_data(store, "E", ENGLISH)
        check(store, {"D_t": True, "E_t": True, "G_t": True}, "fresh")
        made = {"D_t", "E_t", "G_t"}
        for round_ in range(4):
            for _ in range(rng.randint(3, 12)):
                roll = rng.random()
                if roll < 0.25:
                    store.add(rng.randint(1, 4), rollback=rng.random() < 0.3)
                elif store.nodes:
                    store.update()
            if round_ == 1:  # an index made after writes of every kind
                create_after_data(store, "F", {"ascii_folding": True})
                check(store, {"F_t": True}, f"round {round_}, folding index made")
                made.add("F_t")
            # Deleted documents count in the statistics until a merge drops them: matches and order only.
            check(store, {name: False for name in made}, f"round {round_}")
            if store.path:
                store.reopen()
                check(store, {name: True for name in made}, f"round {round_}, reopened")
    finally:
        store.graph.close()


# ---- texts at the edges, and queries the parser refuses ----

EDGE_TEXTS = ["apple river", "River, APPLE!", "é" * 19 + "a", "a" * 39, "a" * 40 + " stone", "café"]
SYNTAX = "^Index error: Failed to parse query: Syntax Error: "


@pytest.mark.parametrize("query, found", [
    ("", []), (" \t\r\n", []), ("!!!", []), ("…—", []),
    ("a" * 40, []), ("a" * 100_000, []), ("é" * 20, []),  # 40 bytes and more: never a term
    ("a" * 39, [3]), ("é" * 19 + "a", [2]),
    ("APPLE", [0, 1]), ("CAFÉ", [5]), ("content:apple", [0, 1]), ("node_id:{5}", [5]),
    ("(" * 50 + "apple" + ")" * 50, [0, 1]),
    (":::", SYNTAX + ":::$"), ("\u00a0apple", SYNTAX), ("apple AND", SYNTAX + "apple AND$"), ("can't", SYNTAX),
    ("(" * 1000 + "apple" + ")" * 1000, SYNTAX), ("NOT " * 1000 + "apple", SYNTAX),
    ("-apple", "Only excluding terms given$"),
    ("/app/", "Unsupported query: Regex queries are not allowed.$"),
    ("t:apple", "Field does not exist: 't'$"),
    ("content:*", "Unsupported query: "),
    ('"apple"*', "The phrase '\"apple\"' does not produce at least two terms using the tokenizer '\"default\"'$"),
])
def test_queries_at_the_edges(graph, query, found):
    graph.create_index("D", "t", "fulltext")
    tx = graph.begin_transaction()
    nodes = [tx.add_node("D", {"t": text}) for text in EDGE_TEXTS]
    tx.commit()
    query = query.replace("{5}", nodes[5])
    if isinstance(found, str):
        with pytest.raises(RuntimeError, match=found):
            graph.search_hybrid(text=query, text_index="D_t")
    else:
        assert sorted(h["node_id"] for h in graph.search_hybrid(text=query, text_index="D_t")) == \
            sorted(nodes[i] for i in found)


def test_a_search_beside_a_write_sees_one_state_or_the_other(tmp_path):
    """One node's text moves between two words while another thread searches: a search for either
    word finds it exactly once (never between the delete of its old text and the addition of the
    new), and a search for one word finds the others plus, or without, that node."""
    graph = vetchdb.Graph.open(str(tmp_path / "db"))
    try:
        graph.create_index("D", "t", "fulltext")
        others = {graph.upsert("D", "k", {"k": k, "t": word})[1]: word
                  for k, word in enumerate(["alpha", "beta", "alpha beta", "stone"] * 3)}
        moving = graph.upsert("D", "k", {"k": "x", "t": "alpha"})[1]
        either = sorted(set(n for n, w in others.items() if w != "stone") | {moving})
        alpha = sorted(n for n, w in others.items() if "alpha" in w)
        done, seen, failures = threading.Event(), [], []

        def writer():
            try:
                for i in range(60):
                    graph.upsert("D", "k", {"k": "x", "t": "beta" if i % 2 == 0 else "alpha"})
            finally:
                done.set()

        def reader():
            while not done.is_set():
                found = sorted(h["node_id"] for h in graph.search_hybrid(text="alpha beta", text_index="D_t", k=100))
                if found != either:
                    failures.append(("alpha beta", found))
                found = sorted(h["node_id"] for h in graph.search_hybrid(text="alpha", text_index="D_t", k=100))
                if found not in (alpha, sorted(alpha + [moving])):
                    failures.append(("alpha", found))
                seen.append(found)

        threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures, failures[:3]
        assert seen
    finally:
        graph.close()


FIXED = {"apple": literal("apple", PLAIN), '"apple river"': literal("apple river", PLAIN),
         "river stone": ("clause", [("should", literal("river", PLAIN)), ("should", literal("stone", PLAIN))]),
         "apple river": ("clause", [("should", literal("apple", PLAIN)), ("should", literal("river", PLAIN))]),
         "+apple stone": ("clause", [("must", literal("apple", PLAIN)), ("should", literal("stone", PLAIN))])}


def test_scores_of_long_texts_follow_the_rounded_lengths(graph):
    """Texts from one word to tens of thousands: a length above 39 is stored rounded down to the
    length table, and the scores follow the rounded lengths."""
    rng = random.Random(7)
    graph.create_index("D", "t", "fulltext")
    lengths = [1, 39, 40, 41, 42, 43, 55, 56, 100, 1000, 32_792, 40_000] + [rng.randint(1, 3000) for _ in range(10)]
    texts = {}
    tx = graph.begin_transaction()
    for n in lengths:
        text = " ".join(rng.choice(["apple", "river", "stone"]) for _ in range(n))
        texts[tx.add_node("D", {"t": text})] = text
    tx.commit()
    model = Model(texts, PLAIN)
    for query in ["apple", "river stone", '"apple river"']:
        want = expected_hits(model, FIXED[query])
        got = search(graph, "D_t", query)
        assert sorted(n for n, _ in got) == sorted(want)
        for node, score in got:
            assert abs(score - want[node]) <= 2e-6 * max(1.0, want[node]), (query, len(texts[node].split()), score, want[node])


@pytest.mark.parametrize("query", ["apple", "apple river", '"apple river"', "+apple stone"])
def test_more_matches_than_a_search_returns_gives_the_best_thousand(graph, query):
    """1500 matching texts over several segments: the search returns 1000 of them, whose scores are
    the 1000 best of the model's, best first (which of the nodes tied at the cut is kept is the
    engine's choice)."""
    rng = random.Random(query)
    graph.create_index("D", "t", "fulltext")
    texts = {}
    for _ in range(3):
        tx = graph.begin_transaction()
        for _ in range(500):
            text = " ".join(rng.choice(["apple", "river", "stone", "cloud"]) for _ in range(rng.randint(1, 60)))
            texts[tx.add_node("D", {"t": "apple " + text})] = "apple " + text
        tx.commit()
    want = expected_hits(Model(texts, PLAIN), FIXED[query])
    got = search(graph, "D_t", query)
    assert len(want) > 1000 and len(got) == 1000
    for node, score in got:
        assert abs(score - want[node]) <= 2e-6 * max(1.0, want[node]), (node, score, want[node])
    best = sorted(want.values(), reverse=True)[:1000]
    assert all(abs(a - b) <= 2e-6 * max(1.0, b) for (_, a), b in zip(got, best))


def test_the_hybrid_function_of_find_uses_the_same_text_search(graph):
    """FIND's hybrid(n, text, reference, model), whose reference node is the only one with an
    embedding, keeps exactly the nodes the text matches."""
    rng = random.Random(3)
    graph.create_index("D", "t", "fulltext")
    stored, keys = {}, {}
    for k in range(30):
        text = random_text(rng)
        node = graph.upsert("D", "k", {"k": k, "t": text})[1]
        stored[node], keys[node] = text, k
    graph.upsert("R", "name", {"name": "ref"}, [1.0, 0.0], "m")
    model = Model(stored, PLAIN)
    asked = 0
    while asked < 15:
        text, tree = random_query(rng, stored, PLAIN)
        literal_text = Store.quoted(text)
        if literal_text is None:
            continue
        asked += 1
        want = expected_hits(model, tree)
        query = f"FIND n.k FROM (n:D) WHERE hybrid(n, {literal_text}, 'ref', 'm') LIMIT 1000"
        if isinstance(want, str):
            with pytest.raises(RuntimeError, match="Failed to parse query: "):
                graph.execute_vtql(query)
        else:
            assert sorted(row["n.k"] for row in graph.execute_vtql(query)) == sorted(keys[n] for n in want), text
