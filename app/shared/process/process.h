#pragma once

// Where companion programs are found and the environment children get.
//
//   process::Command cmd(process::bundled_bin(resource_dir, "quillory-render"));
//   process::apply_render_lib_env(cmd);
//   process::apply_nvidia_prime_env(cmd);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/proc.h"

namespace quillory::process {

using quillory_base::proc::Command;

// Where bundled_bin looks besides the resource folder; tests give their own.
struct BinPlaces {
  std::filesystem::path exe_dir;     // directory of the running executable (the installed layout: all in bin/)
  std::filesystem::path build_root;  // the build tree this program was built in
  // The folders the build tree writes the companion programs to (the
  // renderer is not beside the app there); used only while the executable
  // runs from inside build_root.
  std::vector<std::filesystem::path> build_dirs;
  static BinPlaces running();
};

// The first existing regular file of: <resource dir>/<name>,
// <resource dir>/resources/<name>, <directory of this executable>/<name>,
// and, for an executable inside its build tree, <build dir>/<name> of each
// of the build's program folders; else the bare name, to be looked up on
// PATH when started.
std::string bundled_bin(const std::optional<std::filesystem::path>& resource_dir, std::string_view name,
                        const BinPlaces& places = BinPlaces::running());

// $HOME/quillory-gst-launch when that is a regular file, else "gst-launch-1.0".
std::string gst_launch_bin();

// What apply_render_lib_env looks at; tests point it at a folder of their own.
struct RenderLibPaths {
  std::filesystem::path system_lib_dir;  // /usr/lib/<arch>-linux-gnu
  std::filesystem::path exe_dir;         // directory of the running executable
  std::filesystem::path mpp_device;      // /dev/mpp_service
  static RenderLibPaths system();
};

// Makes a child that links FFmpeg prefer the system's libraries when
// QUILLORY_PREFER_SYSTEM_FFMPEG asks for it ("1", "on", "true"), or
// automatically when app-local libraries are in use on a board with an MPP
// device; "0", "off", "false" leave the command unchanged.
void apply_render_lib_env(Command& cmd, const RenderLibPaths& paths = RenderLibPaths::system());

// On a machine with the NVIDIA driver loaded, asks the child to render on the
// NVIDIA GPU, unless this process already set __NV_PRIME_RENDER_OFFLOAD.
void apply_nvidia_prime_env(Command& cmd, const std::filesystem::path& driver_file = "/proc/driver/nvidia/version");

}  // namespace quillory::process
