# The build asks for 3.2 or later; the distribution's header is newer.
set(PACKAGE_VERSION 3.2)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
