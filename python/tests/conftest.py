from pcdfiles import disc, images, packs16, tool, turned16  # noqa: F401 (fixtures)
