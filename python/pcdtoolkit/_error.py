"""The exception of the package, apart so that the extension can raise it."""


class Error(OSError):
    """A toolkit call failed: ``status`` is the toolkit's status (a system
    error number for system errors), ``strerror`` its words, ``filename`` the
    file."""

    @property
    def status(self):
        return self.errno
