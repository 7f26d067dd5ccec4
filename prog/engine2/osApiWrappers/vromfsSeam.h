#pragma once
// The hook table through which the file layer reaches mounted vromfs images.

#include <stdint.h>

struct VromfsImage;

// How the file layer reaches mounted vromfs images. The image code installs one
// table (from the unit that mounts images, before the first mount); without it
// the file layer sees no images.
struct VromfsFileLayerHooks
{
  // The look-up through named mounts and base paths: content pointer (a file
  // offset for file-backed images) or null; *out_size the entry size. With a
  // null out_image file-backed entries are not found.
  const void *(*findFile)(const char *name, int64_t *out_size, VromfsImage **out_image);
  // The same for one already composed path, without base paths.
  const void *(*findInImages)(const char *path, int64_t *out_size, VromfsImage **out_image);
  // Non-zero: entries of this image win over disk files in read opens.
  int (*priority)(const VromfsImage *image);
  // Modification time of the image's source file, or -1.
  int64_t (*timeStamp)(const VromfsImage *image);
  // Real path of the backing file of a file-backed image, else null; *tagged
  // is set when the image carries a non-zero tag (such entries cannot be opened).
  const char *(*backingFile)(const VromfsImage *image, bool *tagged);
  // True when a mounted image has a non-empty mount path starting with the
  // first len bytes of prefix.
  bool (*anyMountPathUnder)(const char *prefix, int len);
};

void set_vromfs_file_layer_hooks(const VromfsFileLayerHooks *hooks);
const VromfsFileLayerHooks *get_vromfs_file_layer_hooks();
