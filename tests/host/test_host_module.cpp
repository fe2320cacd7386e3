// Tests of the PhotoCD module through the host.
