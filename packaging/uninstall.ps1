#Requires -Version 5.1
#Requires -RunAsAdministrator
<#
.SYNOPSIS
Removes the Kestrano filter (@PROJECT_VERSION@) from this IIS server, keeping the log folder.

.DESCRIPTION
Undoes install.ps1 in reverse: unregisters the filter from IIS and recycles
the pools so that the workers let go of the DLL, removes the Event Log
source and the registry values (both views), takes back the pools' rights
and deletes the installed files. The log folder and its day files stay.
Running it again, or on a server without the filter, changes nothing.

.PARAMETER InstallDir
The install folder (default C:\Program Files\Kestrano).

.PARAMETER LogDir
The log folder, whose rights are taken back (default: logs under the install folder).

.PARAMETER Site
The site the filter was registered for; none: server-wide.

.PARAMETER AppPools
The pools that ran the filter (default: every pool, or the site's).
#>
param(
  [string]$InstallDir = 'C:\Program Files\Kestrano',
  [string]$LogDir = '',
  [string]$Site = '',
  [string[]]$AppPools = @()
)
$ErrorActionPreference = 'Stop'
Import-Module WebAdministration

$appcmd = Join-Path $env:windir 'System32\inetsrv\appcmd.exe'
$InstallDir = $InstallDir.TrimEnd('\')
if ($LogDir -eq '') { $LogDir = Join-Path $InstallDir 'logs' }
$LogDir = $LogDir.TrimEnd('\')

if ($AppPools.Count -eq 0) {
  if ($Site -eq '') {
    $AppPools = @(Get-ChildItem IIS:\AppPools | ForEach-Object { $_.Name })
  } elseif (Test-Path "IIS:\Sites\$Site") {
    $AppPools = @(@((Get-Item "IIS:\Sites\$Site").applicationPool) +
      @(Get-WebApplication -Site $Site | ForEach-Object { $_.applicationPool }) | Select-Object -Unique)
  }
}
$AppPools = @($AppPools | Where-Object { Test-Path "IIS:\AppPools\$_" })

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

# ---- 1. the filter out of IIS, and the workers let go of it
$where = @{ PSPath = 'MACHINE/WEBROOT/APPHOST' }
if ($Site -ne '') { $where.Location = $Site }
foreach ($name in 'Kestrano', 'Kestrano32') {
  $present = Get-WebConfigurationProperty @where -Filter "system.webServer/isapiFilters/filter[@name='$name']" -Name path
  if ($present) {
    Remove-WebConfigurationProperty @where -Filter 'system.webServer/isapiFilters' -Name '.' -AtElement @{ name = $name }
    Write-Host "Unregistered the filter $name"
  }
}
foreach ($pool in $AppPools) {
  if ((Get-WebAppPoolState -Name $pool).Value -eq 'Started') {
    & $appcmd recycle apppool "/apppool.name:$pool" | Out-Null
  }
}

# ---- 2. the registry: the Event Log source, then the filter's key in both views
foreach ($view in 'Registry64', 'Registry32') {
  $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, $view)
  try {
    $base.DeleteSubKeyTree('SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrano', $false)
    $base.DeleteSubKeyTree('SOFTWARE\DRAVOMELKINS\Kestrano', $false)
  } finally { $base.Close() }
}

# ---- 3. the pools' rights
foreach ($pool in $AppPools) {
  $identity = Get-PoolIdentity $pool
  if ($identity -eq '') { continue }
  foreach ($dir in $LogDir, $InstallDir) {
    if (Test-Path -LiteralPath $dir) { & icacls.exe $dir /remove:g $identity /Q | Out-Null }
  }
}

# ---- 4. the files; the log folder stays
$names = 'kestrano.dll', 'x86\kestrano.dll', 'kestrano-try.exe', 'kestrano-report.exe', 'kestrano.ini',
  'x.gif', 'x.htm', 't.htm', 'install.ps1', 'uninstall.ps1', 'INSTALL.txt'
foreach ($name in $names) {
  $path = Join-Path $InstallDir $name
  if (-not (Test-Path -LiteralPath $path)) { continue }
  try {
    Remove-Item -LiteralPath $path -Force
  } catch {
    Write-Warning "$path is still in use (a worker holds it): stop the pools, or run this again after the recycle."
  }
}
$x86 = Join-Path $InstallDir 'x86'
if ((Test-Path -LiteralPath $x86) -and -not (Get-ChildItem -LiteralPath $x86)) { Remove-Item -LiteralPath $x86 }
if ((Test-Path -LiteralPath $InstallDir) -and -not (Get-ChildItem -LiteralPath $InstallDir)) {
  Remove-Item -LiteralPath $InstallDir
}
Write-Host "Kestrano is removed; the log folder $LogDir is kept."
