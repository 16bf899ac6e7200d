"""The UTM's outgoing-folder listing: an XML document with one `url` element per document.

The elements carry a namespace prefix and an attribute, and sit beside other elements, so a
reader must match the local name and ignore everything else.
"""

from typing import Iterable, Optional
from xml.sax.saxutils import escape, quoteattr

NAMESPACE = "urn:vorta-sim:utm:opt-out"


def opt_out_listing(urls: Iterable[str], *, break_after: Optional[int] = None) -> bytes:
    """Builds the listing. With `break_after` = k the document turns malformed right after the
    k-th `url` element (a mismatched end tag), so a strict reader gets only the first k."""
    elements = [
        f"  <ns:url replyId={quoteattr(f'reply-{n + 1}')}>{escape(url)}</ns:url>\n"
        for n, url in enumerate(urls)
    ]
    if break_after is not None:
        elements.insert(min(break_after, len(elements)), "  <ns:ver>2</ns:vr>\n")
    parts = [
        '<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n',
        f'<ns:A xmlns:ns="{NAMESPACE}">\n',
        *elements,
    ]
    parts.append("  <ns:ver>2</ns:ver>\n</ns:A>\n")
    return "".join(parts).encode("utf-8")
