from pcdfiles import disc, images, tool, turned16  # noqa: F401 (fixtures)
