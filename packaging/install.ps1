#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Installs the Kestrano filter (@PROJECT_VERSION@, @KESTRANO_ARCH_NAME@) on this IIS server.

.DESCRIPTION
Copies the package to the install folder, points the filter at it in the
registry, lets the application pools read it and write the log folder,
registers the filter with IIS (server-wide, or for one site), registers the
Event Log source, recycles the pools and checks the installation with
kestrano-try.exe check. Run it again to upgrade: kestrano.ini and the three
bodies are kept when they are already there. Uses only the WebAdministration
module, appcmd.exe and icacls.exe.

.PARAMETER InstallDir
The install folder (default C:\Program Files\Kestrano).

.PARAMETER LogDir
The folder of the daily log (default: logs under the install folder).

.PARAMETER Site
The site to register the filter for; none registers it server-wide.

.PARAMETER AppPools
The application pools that run the filter: they get read access to the
install folder and modify access to the log folder, and are recycled.
Default: every pool (server-wide), or the pools of the site's applications.

.PARAMETER Package32
The unpacked kestrano-@PROJECT_VERSION@-win32.zip, needed by the x64 package
when one of the pools runs 32-bit (Enable 32-Bit Applications).
#>
param(
  [string]$InstallDir = 'C:\Program Files\Kestrano',
  [string]$LogDir = '',
  [string]$Site = '',
  [string[]]$AppPools = @(),
  [string]$Package32 = ''
)
$ErrorActionPreference = 'Stop'
Import-Module WebAdministration

$PackageArch = '@KESTRANO_ARCH_NAME@'
$PackageDir = $PSScriptRoot
$appcmd = Join-Path $env:windir 'System32\inetsrv\appcmd.exe'

# Paths without a trailing separator, except logpath, which the filter joins
# to the day file's name as it is.
function Remove-TrailingSeparator([string]$Path) { $Path.TrimEnd('\') }
function Add-TrailingSeparator([string]$Path) { $Path.TrimEnd('\') + '\' }

$InstallDir = Remove-TrailingSeparator $InstallDir
if ($LogDir -eq '') { $LogDir = Join-Path $InstallDir 'logs' }
$LogDir = Remove-TrailingSeparator $LogDir
$Dll64 = Join-Path $InstallDir 'kestrano.dll'
$Dll32 = Join-Path $InstallDir 'x86\kestrano.dll'
if ($PackageArch -eq 'win32') { $Dll32 = Join-Path $InstallDir 'kestrano.dll' }

# ---- begin registry table
# The registry values of an installation. Filter rows go to every view a
# pool needs (the 64-bit view for 64-bit pools, the 32-bit view for 32-bit
# ones: a 32-bit worker reads SOFTWARE through WOW6432Node); Native rows to
# the system's own view only. tests/windows/package_test.py writes and
# reads these same rows under Wine.
function Get-KestranoRegistryRows {
  @(
    @{ Views = 'Filter'; Key = 'SOFTWARE\DRAVOMELKINS\Kestrano'; Name = 'inidir'; Kind = 'String'; Value = $InstallDir },
    @{ Views = 'Filter'; Key = 'SOFTWARE\DRAVOMELKINS\Kestrano'; Name = 'logpath'; Kind = 'String'; Value = (Add-TrailingSeparator $LogDir) },
    @{ Views = 'Native'; Key = 'SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrano'; Name = 'EventMessageFile'; Kind = 'ExpandString'; Value = $EventDll },
    @{ Views = 'Native'; Key = 'SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrano'; Name = 'TypesSupported'; Kind = 'DWord'; Value = 7 }
  )
}
# ---- end registry table

function Set-KestranoValue([string]$View, [hashtable]$Row) {
  $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, $View)
  try {
    $key = $base.CreateSubKey($Row.Key)
    $key.SetValue($Row.Name, $Row.Value, [Microsoft.Win32.RegistryValueKind]$Row.Kind)
    $key.Close()
  } finally { $base.Close() }
}

# The identity a pool's worker runs as, for icacls.
function Get-PoolIdentity([string]$Pool) {
  $model = (Get-Item "IIS:\AppPools\$Pool").processModel
  switch ($model.identityType) {
    'ApplicationPoolIdentity' { return "IIS AppPool\$Pool" }
    'NetworkService' { return 'NETWORK SERVICE' }
    'LocalService' { return 'LOCAL SERVICE' }
    'LocalSystem' { return '' }
    default { return $model.userName }
  }
}

function Test-Pool32([string]$Pool) {
  if (-not [Environment]::Is64BitOperatingSystem) { return $true }
  return [bool](Get-Item "IIS:\AppPools\$Pool").enable32BitAppOnWin64
}

function Get-StartedPools {
  Get-ChildItem IIS:\AppPools | Where-Object { $_.State -eq 'Started' } | ForEach-Object { $_.Name }
}

# Copies a DLL over one that a worker may hold: a loaded DLL cannot be
# replaced, so the started pools are stopped for the copy and started again.
function Copy-Dll([string]$From, [string]$To) {
  try {
    Copy-Item -LiteralPath $From -Destination $To -Force
  } catch {
    Write-Host "$To is in use by a worker process: stopping the application pools for the copy"
    $started = @(Get-StartedPools)
    foreach ($pool in $started) { & $appcmd stop apppool "/apppool.name:$pool" | Out-Null }
    Start-Sleep -Seconds 5
    Copy-Item -LiteralPath $From -Destination $To -Force
    foreach ($pool in $started) { & $appcmd start apppool "/apppool.name:$pool" | Out-Null }
  }
}

# ---- the pools and the DLLs they need
if ($AppPools.Count -eq 0) {
  if ($Site -eq '') {
    $AppPools = @(Get-ChildItem IIS:\AppPools | ForEach-Object { $_.Name })
  } else {
    if (-not (Test-Path "IIS:\Sites\$Site")) { throw "There is no site '$Site'." }
    $AppPools = @(@((Get-Item "IIS:\Sites\$Site").applicationPool) +
      @(Get-WebApplication -Site $Site | ForEach-Object { $_.applicationPool }) | Select-Object -Unique)
  }
}
foreach ($pool in $AppPools) {
  if (-not (Test-Path "IIS:\AppPools\$pool")) { throw "There is no application pool '$pool'." }
}
$need32 = @($AppPools | Where-Object { Test-Pool32 $_ }).Count -gt 0
$need64 = @($AppPools | Where-Object { -not (Test-Pool32 $_) }).Count -gt 0
if ($PackageArch -eq 'win32' -and $need64) {
  throw 'A pool runs 64-bit: install the x64 package (kestrano-@PROJECT_VERSION@-win64.zip), with -Package32 pointing at this one.'
}
if ($PackageArch -eq 'win64' -and $need32) {
  if ($Package32 -eq '' -or -not (Test-Path (Join-Path $Package32 'kestrano.dll'))) {
    throw 'A pool runs 32-bit: give -Package32 with the folder of the unpacked kestrano-@PROJECT_VERSION@-win32.zip.'
  }
}
if ($PackageArch -eq 'win64') { $EventDll = $Dll64 } else { $EventDll = $Dll32 }

# ---- 1. the files
New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
New-Item -ItemType Directory -Force -Path $LogDir | Out-Null
Copy-Dll (Join-Path $PackageDir 'kestrano.dll') (Join-Path $InstallDir 'kestrano.dll')
if ($PackageArch -eq 'win64' -and $need32) {
  New-Item -ItemType Directory -Force -Path (Split-Path $Dll32) | Out-Null
  Copy-Dll (Join-Path $Package32 'kestrano.dll') $Dll32
}
foreach ($name in 'kestrano-try.exe', 'kestrano-report.exe', 'install.ps1', 'uninstall.ps1', 'INSTALL.txt') {
  Copy-Item -LiteralPath (Join-Path $PackageDir $name) -Destination (Join-Path $InstallDir $name) -Force
}
# The administrator's option file and bodies survive an upgrade.
foreach ($name in 'kestrano.ini', 'x.gif', 'x.htm', 't.htm') {
  $target = Join-Path $InstallDir $name
  if (Test-Path -LiteralPath $target) {
    Write-Host "Kept $target"
  } else {
    Copy-Item -LiteralPath (Join-Path $PackageDir $name) -Destination $target
  }
}

# ---- 2. the registry
$views = @()
if ($need64) { $views += 'Registry64' }
if ($need32) { $views += 'Registry32' }
$native = 'Registry64'
if (-not [Environment]::Is64BitOperatingSystem) { $native = 'Registry32' }
foreach ($row in Get-KestranoRegistryRows) {
  if ($row.Views -eq 'Native') {
    Set-KestranoValue $native $row
  } else {
    foreach ($view in $views) { Set-KestranoValue $view $row }
  }
}

# ---- 3. the pools' rights
foreach ($pool in $AppPools) {
  $identity = Get-PoolIdentity $pool
  if ($identity -eq '') { continue }
  & icacls.exe $InstallDir /grant "${identity}:(OI)(CI)RX" /Q | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "icacls could not grant $identity read access to $InstallDir." }
  & icacls.exe $LogDir /grant "${identity}:(OI)(CI)M" /Q | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "icacls could not grant $identity modify access to $LogDir." }
}

# ---- 4. the filter in IIS
$where = @{ PSPath = 'MACHINE/WEBROOT/APPHOST' }
if ($Site -ne '') { $where.Location = $Site }
$filters = @()
if ($need64) { $filters += @{ name = 'Kestrano'; path = $Dll64; enabled = 'true'; preCondition = 'bitness64' } }
if ($need32) { $filters += @{ name = 'Kestrano32'; path = $Dll32; enabled = 'true'; preCondition = 'bitness32' } }
foreach ($filter in $filters) {
  $present = Get-WebConfigurationProperty @where -Filter "system.webServer/isapiFilters/filter[@name='$($filter.name)']" -Name path
  if ($present) {
    Remove-WebConfigurationProperty @where -Filter 'system.webServer/isapiFilters' -Name '.' -AtElement @{ name = $filter.name }
  }
  Add-WebConfigurationProperty @where -Filter 'system.webServer/isapiFilters' -Name '.' -Value $filter
}

# ---- 5. recycle, so that the workers load the filter
foreach ($pool in $AppPools) {
  if ((Get-WebAppPoolState -Name $pool).Value -eq 'Started') {
    & $appcmd recycle apppool "/apppool.name:$pool" | Out-Null
  }
}

# ---- 6. check what the filter will load
$tool = Join-Path $InstallDir 'kestrano-try.exe'
& $tool check
$checked = $LASTEXITCODE

Write-Host ''
Write-Host "Kestrano @PROJECT_VERSION@ is installed in $InstallDir (log: $LogDir)."
if ($Site -eq '') { $scope = 'every site' } else { $scope = "the site $Site" }
Write-Host "It runs for $scope, in the pools: $($AppPools -join ', ')."
Write-Host 'To see a refusal, request an image of the site as if linked from another site:'
Write-Host '  curl.exe -i -H "Referer: http://elsewhere.example/" http://localhost/IMAGE.jpg'
Write-Host 'The answer is x.gif (Content-Type: image/gif); the refusal is in the day file of the log folder.'
if ($checked -ne 0) {
  Write-Warning ('kestrano-try.exe check found errors (above): fix them, then recycle the pools. ' +
    'Where a finding says the filter does not load, every request of those pools fails until then.')
  exit 1
}
