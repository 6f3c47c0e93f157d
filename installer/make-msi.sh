#!/usr/bin/env bash
# Builds one Windows Installer package of the QZ device drivers with wixl.
#
# Usage: make-msi.sh win32|win64 VERSION DIST OUT.msi WINE_RUN QZMSIROWS
#   DIST      a folder laid out as scripts/dist leaves it: README.txt, and
#             the DLLs and qzhost.exe in win32/ and win64/;
#   VERSION   the product version (the project's, major.minor.patch);
#   WINE_RUN QZMSIROWS  how to run qzmsirows.exe, which prints the registry
#             entries of every component for one bitness.
# The package description is written beside the package (OUT.wxs).
#
# win32: the 32-bit DLLs, qzhost.exe and README.txt in
#        [ProgramFilesFolder]QZ Drivers\.
# win64: the 64-bit DLLs, qzhost.exe and README.txt in
#        [ProgramFiles64Folder]QZ Drivers\ with their entries in the 64-bit
#        registry, and the 32-bit DLLs, qzhost.exe and README.txt in
#        [ProgramFilesFolder]QZ Drivers\ with theirs in the 32-bit registry,
#        for 32-bit hosts on 64-bit Windows (but for the help folder of the
#        type libraries, see below). qzhost.exe, the bench host, beside the
#        DLLs of its bitness: it drives those registered for it (--com) and
#        needs no registration of its own.
#
# The help folder (HELPDIR) of a type library: 64-bit Windows keeps one
# TypeLib tree for both registry views, so there it is the 64-bit side's.
# The 32-bit package writes it in a component of its own that installs on
# 32-bit Windows only: installed after the 64-bit package on 64-bit Windows,
# it leaves the help folder naming the 64-bit folder, and its DLLs'
# components are those of the 64-bit package's 32-bit side.
#
# The package writes the COM registration itself, from the same rows as the
# DLLs' self-registration (no DllRegisterServer at install time), so that
# removing the package removes every entry. Each DLL is one component: its
# file and its registry values. A newer package replaces an older one
# (major upgrade): the upgrade code is fixed per package, the product code
# new on every build.
set -euo pipefail
if [ $# -ne 6 ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
arch=$1 version=$2 dist=$3 out=$4 wine_run=$5 rows_tool=$6

case $arch in
  win32)
    upgrade_code=3FE1603D-D5CC-4BAE-9343-4E09252D044B
    # The component of the help folders, the same in every version.
    helpdir_code=5B0E7C2A-94D1-4F6B-A0E3-2C8D61F4B7A9
    product="QZ device drivers (32-bit)"
    wixl_arch=x86
    bitnesses=(32)
    main_dir=INSTALLDIR32
    ;;
  win64)
    upgrade_code=3C5FFFA0-3746-4492-AFBC-BF7A705178F6
    product="QZ device drivers (64-bit)"
    wixl_arch=x64
    bitnesses=(64 32)
    main_dir=INSTALLDIR64
    ;;
  *)
    echo "make-msi.sh: the package is win32 or win64, not '$arch'" >&2
    exit 2
    ;;
esac
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "make-msi.sh: the version must be major.minor.patch, not '$version'" >&2
  exit 2
fi
[ -f "$dist/README.txt" ] || { echo "make-msi.sh: no $dist/README.txt" >&2; exit 1; }

dist=$(cd "$dist" && pwd)
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
wxs=${out%.msi}.wxs

# The rows of one bitness: "stem key name value" (tab separated).
rows() {
  local r
  r=$("$wine_run" "$rows_tool" "win$1" | tr -d '\r') || {
    echo "make-msi.sh: qzmsirows win$1 failed" >&2
    return 1
  }
  [ -n "$r" ] || { echo "make-msi.sh: qzmsirows win$1 printed no rows" >&2; return 1; }
  printf '%s\n' "$r"
}

# The components of one bitness: a component per DLL with its registry
# values (the 32-bit ones in the 32-bit registry), qzhost.exe and README.txt.
components() {
  local bits=$1 dir=$2 win64=no
  [ "$bits" = 64 ] && win64=yes
  local stems
  stems=$(printf '%s\n' "$3" | cut -f1 | awk '!seen[$0]++')
  local stem
  for stem in $stems; do
    [ -f "$dist/win$bits/$stem.dll" ] || {
      echo "make-msi.sh: no $dist/win$bits/$stem.dll" >&2
      return 1
    }
  done
  [ -f "$dist/win$bits/qzhost.exe" ] || {
    echo "make-msi.sh: no $dist/win$bits/qzhost.exe" >&2
    return 1
  }
  printf '%s\n' "$3" | BITS="$bits" WIN64="$win64" DIR="$dir" HELPDIR_CODE="${4:-}" awk -F'\t' '
    function xml(s) {
      gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s)
      gsub(/"/, "\\&quot;", s)
      return s
    }
    # Literal text in a formatted column: brackets would name properties.
    function literal(s,    out, i, c) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        out = out ((c == "[" || c == "]") ? "[\\" c "]" : c)
      }
      return out
    }
    BEGIN { bits = ENVIRON["BITS"]; indent = "          " }
    # The help folders of the type libraries, in a component of their own.
    ENVIRON["HELPDIR_CODE"] != "" && $2 ~ /^TypeLib\\/ && $4 == "<folder>" {
      help = help indent "  <RegistryValue Root=\"HKCR\" Key=\"" xml(literal($2)) "\"" \
             " Type=\"string\" Value=\"[" ENVIRON["DIR"] "]\"" \
             (help == "" ? " KeyPath=\"yes\"" : "") "/>\n"
      next
    }
    {
      stem = $1
      if (!(stem in opened)) {
        if (current != "") print indent "</Component>"
        opened[stem] = 1
        current = stem
        id = "w" bits "_" stem
        print indent "<Component Id=\"" id "\" Guid=\"*\" Win64=\"" ENVIRON["WIN64"] "\">"
        print indent "  <File Id=\"" id "\" Name=\"" stem ".dll\" Source=\"" \
              xml("win" bits "/" stem ".dll") "\" KeyPath=\"yes\"/>"
      }
      value = $4
      if (value == "<module>") value = "[#" id "]"
      else if (value == "<folder>") value = "[" ENVIRON["DIR"] "]"
      else value = literal(value)
      name = $3 == "" ? "" : " Name=\"" xml(literal($3)) "\""
      print indent "  <RegistryValue Root=\"HKCR\" Key=\"" xml(literal($2)) "\"" name \
            " Type=\"string\" Value=\"" xml(value) "\"/>"
    }
    END {
      if (current != "") print indent "</Component>"
      if (help != "") {
        print indent "<Component Id=\"w" bits "_helpdir\" Guid=\"" ENVIRON["HELPDIR_CODE"] \
              "\" Win64=\"" ENVIRON["WIN64"] "\">"
        printf "%s", help
        print indent "</Component>"
      }
      print indent "<Component Id=\"w" bits "_qzhost\" Guid=\"*\" Win64=\"" ENVIRON["WIN64"] "\">"
      print indent "  <File Id=\"w" bits "_qzhost\" Name=\"qzhost.exe\" Source=\"" \
            "win" bits "/qzhost.exe" "\" KeyPath=\"yes\"/>"
      print indent "</Component>"
      print indent "<Component Id=\"w" bits "_README\" Guid=\"*\" Win64=\"" ENVIRON["WIN64"] "\">"
      print indent "  <File Id=\"w" bits "_README\" Name=\"README.txt\" Source=\"" \
            "README.txt" "\" KeyPath=\"yes\"/>"
      print indent "</Component>"
    }'
}

# The other files of one bitness's folder (help files, the HTML reference,
# the sample scripts): a component each, in subfolders as they lie in DIST.
# Only plain file and folder names are taken (letters, digits, . _ -).
# samples/QzSampleLine.dll, the sample scripts' parent device, is an
# in-process server too: its component carries its class's registration
# (as its DllRegisterServer writes it: samples/line/SampleLine.cpp), so that
# the installed samples run and removing the package removes it.
sample_line_clsid='{5C0E7A1B-93D4-4F6A-B2E8-1D7C4A9F3E62}'
sample_line_progid=QzSample.Line
extra_files() {
  local bits=$1 win64=no indent='          '
  [ "$bits" = 64 ] && win64=yes
  local root=$dist/win$bits
  ( cd "$root" && find . -mindepth 1 \( -type f -o -type d \) -print | LC_ALL=C sort ) |
    sed 's|^\./||' | while IFS= read -r rel; do
      case $rel in
        *.dll | qzhost.exe) [[ $rel == */* ]] || continue ;;
      esac
      if ! [[ $rel =~ ^[A-Za-z0-9._/-]+$ ]]; then
        echo "make-msi.sh: win$bits/$rel: a name the package does not take" >&2
        return 1
      fi
      printf '%s\t%s\n' "$([ -d "$root/$rel" ] && echo d || echo f)" "$rel"
    done | BITS="$bits" WIN64="$win64" CLSID="$sample_line_clsid" PROGID="$sample_line_progid" \
      awk -F'\t' -v indent="$indent" '
      function id(s) { gsub(/[^A-Za-z0-9_.]/, "_", s); return "w" ENVIRON["BITS"] "_x_" s }
      function depth(s,   n) { n = gsub(/\//, "/", s); return n }
      # Folders are listed before their files (sorted paths): open each one,
      # closing the ones the next path is not inside.
      {
        path = $2
        while (open_n > 0 && index(path, open[open_n] "/") != 1) {
          open_n--; print substr(indent, 1) substr("                    ", 1, 2 * open_n) "</Directory>"
        }
        pad = substr("                    ", 1, 2 * open_n)
        n = split(path, parts, "/"); name = parts[n]
        if ($1 == "d") {
          print indent pad "<Directory Id=\"" id(path) "\" Name=\"" name "\">"
          open[++open_n] = path
          next
        }
        print indent pad "<Component Id=\"" id(path) "\" Guid=\"*\" Win64=\"" ENVIRON["WIN64"] "\">"
        print indent pad "  <File Id=\"" id(path) "\" Name=\"" name "\" Source=\"win" ENVIRON["BITS"] "/" path "\" KeyPath=\"yes\"/>"
        if (path == "samples/QzSampleLine.dll") {
          clsid = "CLSID\\" ENVIRON["CLSID"]
          print indent pad "  <RegistryValue Root=\"HKCR\" Key=\"" clsid "\\InprocServer32\" Type=\"string\" Value=\"[#" id(path) "]\"/>"
          print indent pad "  <RegistryValue Root=\"HKCR\" Key=\"" clsid "\\InprocServer32\" Name=\"ThreadingModel\" Type=\"string\" Value=\"Apartment\"/>"
          print indent pad "  <RegistryValue Root=\"HKCR\" Key=\"" clsid "\\ProgID\" Type=\"string\" Value=\"" ENVIRON["PROGID"] "\"/>"
          print indent pad "  <RegistryValue Root=\"HKCR\" Key=\"" ENVIRON["PROGID"] "\\CLSID\" Type=\"string\" Value=\"" ENVIRON["CLSID"] "\"/>"
        }
        print indent pad "</Component>"
      }
      END { while (open_n > 0) { open_n--; print indent substr("                    ", 1, 2 * open_n) "</Directory>" } }'
}

# The folder of each bitness, remembered in the registry of that bitness
# (HKLM\Software\QZDrivers\Install, Folder) and read back at the start of
# every later run of a package (AppSearch): removal, repair and upgrades
# find the files where INSTALLDIR64 or INSTALLDIR32 put them, and an
# upgrade keeps the folders. The component is the same in both packages for
# the 32-bit side (one GUID per bitness).
remember_key='Software\QZDrivers\Install'
remembered_folder() {  # BITS DIR: the component that writes it
  local bits=$1 dir=$2 win64=no code=AD514681-25B4-4541-85D4-BF11DA163BCF
  [ "$bits" = 64 ] && win64=yes code=3302DDC1-2D12-4974-96B0-7ED349F8435C
  printf '          <Component Id="w%s_folder" Guid="%s" Win64="%s">\n' "$bits" "$code" "$win64"
  printf '            <RegistryValue Root="HKLM" Key="%s" Name="Folder" Type="string" Value="[%s]" KeyPath="yes"/>\n' \
    "$remember_key" "$dir"
  printf '          </Component>'
}
remembered_search() {  # BITS DIR: the property's search
  local win64=no
  [ "$1" = 64 ] && win64=yes
  printf '    <Property Id="%s">\n      <RegistrySearch Id="Remembered%s" Root="HKLM" Key="%s" Name="Folder" Type="raw" Win64="%s"/>\n    </Property>\n' \
    "$2" "$2" "$remember_key" "$win64"
}

component_refs() {
  grep -o '<Component Id="[^"]*"' | sed 's/<Component Id="\([^"]*\)"/        <ComponentRef Id="\1"\/>/'
}

{
  cat <<HEAD
<?xml version="1.0" encoding="utf-8"?>
<!-- Generated by installer/make-msi.sh from the components' registry rows. -->
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="$product" Language="1033" Version="$version"
           Manufacturer="QZ device drivers" UpgradeCode="$upgrade_code">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="$product $version: in-process automation components for the host runtime"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of the QZ device drivers is already installed."/>
    <MediaTemplate EmbedCab="yes"/>
    <!-- The uninstall entry: where the package put its files (the folder of
         the package's own bitness), and its README as help. The folders
         are known once costing has resolved them. -->
    <CustomAction Id="SetArpInstallLocation" Property="ARPINSTALLLOCATION" Value="[$main_dir]"/>
    <CustomAction Id="SetArpHelpLink" Property="ARPHELPLINK" Value="[$main_dir]README.txt"/>
    <CustomAction Id="SetArpReadme" Property="ARPREADME" Value="[$main_dir]README.txt"/>
    <InstallExecuteSequence>
      <Custom Action="SetArpInstallLocation" After="CostFinalize"/>
      <Custom Action="SetArpHelpLink" After="SetArpInstallLocation"/>
      <Custom Action="SetArpReadme" After="SetArpHelpLink"/>
    </InstallExecuteSequence>
    <Property Id="ARPCOMMENTS" Value="Drivers of the QZ34M and QZ46 temperature controllers and the QzTools setup tool for the host runtime, with the bench host qzhost.exe"/>
HEAD
  for bits in "${bitnesses[@]}"; do
    if [ "$bits" = 64 ]; then remembered_search 64 INSTALLDIR64; else remembered_search 32 INSTALLDIR32; fi
  done
  cat <<HEAD
    <Directory Id="TARGETDIR" Name="SourceDir">
HEAD
  body=""
  for bits in "${bitnesses[@]}"; do
    if [ "$bits" = 64 ]; then folder=ProgramFiles64Folder dir=INSTALLDIR64
    else folder=ProgramFilesFolder dir=INSTALLDIR32; fi
    r=$(rows "$bits")
    # 64-bit Windows keeps one TypeLib tree for both registry views (since
    # Windows 7): the 32-bit DLLs' libraries add their file entry (0\win32)
    # beside the 64-bit one and write the same name and flags, but leave the
    # help folder to the 64-bit side, which would otherwise name one of the
    # two folders depending on the order the values are written in.
    if [ "$arch" = win64 ] && [ "$bits" = 32 ]; then
      r=$(printf '%s\n' "$r" | awk -F'\t' '!($2 ~ /^TypeLib\\/ && $4 == "<folder>")')
    fi
    part=$(components "$bits" "$dir" "$r" "${helpdir_code:-}")
    part+=$'\n'$(remembered_folder "$bits" "$dir")
    extras=$(extra_files "$bits") || exit 1
    [ -z "$extras" ] || part+=$'\n'$extras
    body+=$part$'\n'
    printf '      <Directory Id="%s">\n        <Directory Id="%s" Name="QZ Drivers">\n' "$folder" "$dir"
    printf '%s\n' "$part"
    printf '        </Directory>\n      </Directory>\n'
  done
  cat <<MID
    </Directory>
    <Feature Id="Drivers" Title="QZ device drivers" Level="1">
MID
  printf '%s' "$body" | component_refs
  cat <<TAIL
    </Feature>
  </Product>
</Wix>
TAIL
} >"$wxs"

rm -f "$out"
# Sources are named relative to DIST: wixl looks files up from the current
# folder and takes no absolute path.
(cd "$dist" && wixl -a "$wixl_arch" -o "$out" "$wxs")
# wixl's MajorUpgrade knows no AllowSameVersionUpgrades: a package of the same
# version (a rebuild, with a new product code) would be installed beside the
# installed one instead of replacing it. The upgrade row takes that version
# in (msidbUpgradeAttributesVersionMaxInclusive, 512, beside
# msidbUpgradeAttributesMigrateFeatures, 1); newer versions stay refused.
# (The attributes are part of the row's key: the row is replaced.)
msibuild "$out" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('{$upgrade_code}', '$version', 513, 'WIX_UPGRADE_DETECTED')"
if ! msiinfo export "$out" Upgrade | tr -d '\r' |
  grep -qx "{$upgrade_code}"$'\t\t'"$version"$'\t\t513\t\tWIX_UPGRADE_DETECTED'; then
  echo "make-msi.sh: the upgrade row of $out was not updated" >&2
  exit 1
fi
# wixl takes no component condition: the help folders' component of the
# 32-bit package gets its own here (installed on 32-bit Windows only).
if [ -n "${helpdir_code:-}" ]; then
  msibuild "$out" \
    -q "UPDATE \`Component\` SET \`Condition\` = 'NOT VersionNT64' WHERE \`Component\` = 'w32_helpdir'"
  if ! msiinfo export "$out" Component | tr -d '\r' |
    grep -q "^w32_helpdir"$'\t'"{$helpdir_code}"$'\t[^\t]*\t[^\t]*\tNOT VersionNT64\t'; then
    echo "make-msi.sh: the help folders' component of $out has no condition" >&2
    exit 1
  fi
fi
echo "$out"
