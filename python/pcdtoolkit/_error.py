"""The exceptions of the package, apart so that the extension can raise them."""

import os

_END_OF_FILE = 5  # the toolkit's status for a file that ends too soon
_FIRST_OWN = 3000  # the toolkit's own statuses start here; below are system errors
_NO_MEMORY = 5000


class Error(OSError):
    """A file the toolkit cannot read: its contents are not as the format
    requires (``errno`` 3000), of an unsupported version or kind (3002), or
    it ends before the data it must hold (5). ``errno`` (also ``status``) is
    the toolkit's status, ``strerror`` its words, ``filename`` the file.
    Failures of the system (a missing file, no permission) raise the
    standard subclasses of OSError instead, as open() does."""

    #: What the toolkit said while the failed call ran (the name of a pass).
    toolkit_lines = ()

    @property
    def status(self):
        """The toolkit's status: the same number as ``errno``."""
        return self.errno


def from_status(status, words, path, said=()):
    """The exception for a failed toolkit call on path (bytes or str): a
    system error as its OSError subclass (FileNotFoundError, PermissionError,
    ...), no memory as MemoryError, anything else as Error. What the toolkit
    said while the call ran (the name of a pass that failed) is its
    ``toolkit_lines``, and a note of the exception."""
    filename = os.fsdecode(path)
    if status == _NO_MEMORY:
        e = MemoryError("%s: %r" % (words, filename))
    elif 0 < status < _FIRST_OWN and status != _END_OF_FILE:
        e = OSError(status, os.strerror(status), filename)
    else:
        e = Error(status, words, filename)
    e.toolkit_lines = tuple(said)
    for line in said:
        e.add_note("toolkit: " + line)
    return e
