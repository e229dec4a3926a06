using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'quorveld' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $transitions = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)
    $transitions['quorveld,auth'] = 'quorveld__auth'
    $transitions['quorveld,status'] = 'quorveld__status'
    $transitions['quorveld,daemon'] = 'quorveld__daemon'
    $transitions['quorveld,nix-daemon'] = 'quorveld__daemon'
    $transitions['quorveld,init'] = 'quorveld__init'
    $transitions['quorveld,upgrade'] = 'quorveld__upgrade'
    $transitions['quorveld,bug'] = 'quorveld__bug'
    $transitions['quorveld,login'] = 'quorveld__login'
    $transitions['quorveld,fix'] = 'quorveld__fix'
    $transitions['quorveld,completion'] = 'quorveld__completion'
    $transitions['quorveld,builder'] = 'quorveld__builder'
    $transitions['quorveld,version'] = 'quorveld__version'
    $transitions['quorveld,help'] = 'quorveld__help'
    $transitions['quorveld__auth,login'] = 'quorveld__auth__login'
    $transitions['quorveld__auth,bind'] = 'quorveld__auth__bind'
    $transitions['quorveld__auth,logout'] = 'quorveld__auth__logout'
    $transitions['quorveld__auth,reset'] = 'quorveld__auth__reset'
    $transitions['quorveld__auth,token'] = 'quorveld__auth__token'
    $transitions['quorveld__auth,help'] = 'quorveld__auth__help'
    $transitions['quorveld__auth__login,token'] = 'quorveld__auth__login__token'
    $transitions['quorveld__auth__login,github-action'] = 'quorveld__auth__login__github_action'
    $transitions['quorveld__auth__login,gitlab-pipeline'] = 'quorveld__auth__login__gitlab_pipeline'
    $transitions['quorveld__auth__login,aws'] = 'quorveld__auth__login__aws'
    $transitions['quorveld__auth__login,buildkite'] = 'quorveld__auth__login__buildkite'
    $transitions['quorveld__auth__login,gcp'] = 'quorveld__auth__login__gcp'
    $transitions['quorveld__auth__login,replit'] = 'quorveld__auth__login__replit'
    $transitions['quorveld__auth__login,help'] = 'quorveld__auth__login__help'
    $transitions['quorveld__auth__login__help,token'] = 'quorveld__auth__login__help__token'
    $transitions['quorveld__auth__login__help,github-action'] = 'quorveld__auth__login__help__github_action'
    $transitions['quorveld__auth__login__help,gitlab-pipeline'] = 'quorveld__auth__login__help__gitlab_pipeline'
    $transitions['quorveld__auth__login__help,aws'] = 'quorveld__auth__login__help__aws'
    $transitions['quorveld__auth__login__help,buildkite'] = 'quorveld__auth__login__help__buildkite'
    $transitions['quorveld__auth__login__help,gcp'] = 'quorveld__auth__login__help__gcp'
    $transitions['quorveld__auth__login__help,replit'] = 'quorveld__auth__login__help__replit'
    $transitions['quorveld__auth__token,device'] = 'quorveld__auth__token__device'
    $transitions['quorveld__auth__token,help'] = 'quorveld__auth__token__help'
    $transitions['quorveld__auth__token__device,list'] = 'quorveld__auth__token__device__list'
    $transitions['quorveld__auth__token__device,create'] = 'quorveld__auth__token__device__create'
    $transitions['quorveld__auth__token__device,revoke'] = 'quorveld__auth__token__device__revoke'
    $transitions['quorveld__auth__token__device,help'] = 'quorveld__auth__token__device__help'
    $transitions['quorveld__auth__token__device__help,list'] = 'quorveld__auth__token__device__help__list'
    $transitions['quorveld__auth__token__device__help,create'] = 'quorveld__auth__token__device__help__create'
    $transitions['quorveld__auth__token__device__help,revoke'] = 'quorveld__auth__token__device__help__revoke'
    $transitions['quorveld__auth__token__help,device'] = 'quorveld__auth__token__help__device'
    $transitions['quorveld__auth__token__help__device,list'] = 'quorveld__auth__token__help__device__list'
    $transitions['quorveld__auth__token__help__device,create'] = 'quorveld__auth__token__help__device__create'
    $transitions['quorveld__auth__token__help__device,revoke'] = 'quorveld__auth__token__help__device__revoke'
    $transitions['quorveld__auth__help,login'] = 'quorveld__auth__help__login'
    $transitions['quorveld__auth__help,bind'] = 'quorveld__auth__help__bind'
    $transitions['quorveld__auth__help,logout'] = 'quorveld__auth__help__logout'
    $transitions['quorveld__auth__help,reset'] = 'quorveld__auth__help__reset'
    $transitions['quorveld__auth__help,token'] = 'quorveld__auth__help__token'
    $transitions['quorveld__auth__help__login,token'] = 'quorveld__auth__help__login__token'
    $transitions['quorveld__auth__help__login,github-action'] = 'quorveld__auth__help__login__github_action'
    $transitions['quorveld__auth__help__login,gitlab-pipeline'] = 'quorveld__auth__help__login__gitlab_pipeline'
    $transitions['quorveld__auth__help__login,aws'] = 'quorveld__auth__help__login__aws'
    $transitions['quorveld__auth__help__login,buildkite'] = 'quorveld__auth__help__login__buildkite'
    $transitions['quorveld__auth__help__login,gcp'] = 'quorveld__auth__help__login__gcp'
    $transitions['quorveld__auth__help__login,replit'] = 'quorveld__auth__help__login__replit'
    $transitions['quorveld__auth__help__token,device'] = 'quorveld__auth__help__token__device'
    $transitions['quorveld__auth__help__token__device,list'] = 'quorveld__auth__help__token__device__list'
    $transitions['quorveld__auth__help__token__device,create'] = 'quorveld__auth__help__token__device__create'
    $transitions['quorveld__auth__help__token__device,revoke'] = 'quorveld__auth__help__token__device__revoke'
    $transitions['quorveld__login,token'] = 'quorveld__login__token'
    $transitions['quorveld__login,github-action'] = 'quorveld__login__github_action'
    $transitions['quorveld__login,gitlab-pipeline'] = 'quorveld__login__gitlab_pipeline'
    $transitions['quorveld__login,aws'] = 'quorveld__login__aws'
    $transitions['quorveld__login,buildkite'] = 'quorveld__login__buildkite'
    $transitions['quorveld__login,gcp'] = 'quorveld__login__gcp'
    $transitions['quorveld__login,replit'] = 'quorveld__login__replit'
    $transitions['quorveld__login,help'] = 'quorveld__login__help'
    $transitions['quorveld__login__help,token'] = 'quorveld__login__help__token'
    $transitions['quorveld__login__help,github-action'] = 'quorveld__login__help__github_action'
    $transitions['quorveld__login__help,gitlab-pipeline'] = 'quorveld__login__help__gitlab_pipeline'
    $transitions['quorveld__login__help,aws'] = 'quorveld__login__help__aws'
    $transitions['quorveld__login__help,buildkite'] = 'quorveld__login__help__buildkite'
    $transitions['quorveld__login__help,gcp'] = 'quorveld__login__help__gcp'
    $transitions['quorveld__login__help,replit'] = 'quorveld__login__help__replit'
    $transitions['quorveld__fix,hashes'] = 'quorveld__fix__hashes'
    $transitions['quorveld__fix,help'] = 'quorveld__fix__help'
    $transitions['quorveld__fix__help,hashes'] = 'quorveld__fix__help__hashes'
    $transitions['quorveld__help,auth'] = 'quorveld__help__auth'
    $transitions['quorveld__help,status'] = 'quorveld__help__status'
    $transitions['quorveld__help,init'] = 'quorveld__help__init'
    $transitions['quorveld__help,upgrade'] = 'quorveld__help__upgrade'
    $transitions['quorveld__help,bug'] = 'quorveld__help__bug'
    $transitions['quorveld__help,login'] = 'quorveld__help__login'
    $transitions['quorveld__help,fix'] = 'quorveld__help__fix'
    $transitions['quorveld__help,completion'] = 'quorveld__help__completion'
    $transitions['quorveld__help,version'] = 'quorveld__help__version'
    $transitions['quorveld__help__auth,login'] = 'quorveld__help__auth__login'
    $transitions['quorveld__help__auth,bind'] = 'quorveld__help__auth__bind'
    $transitions['quorveld__help__auth,logout'] = 'quorveld__help__auth__logout'
    $transitions['quorveld__help__auth,reset'] = 'quorveld__help__auth__reset'
    $transitions['quorveld__help__auth,token'] = 'quorveld__help__auth__token'
    $transitions['quorveld__help__auth__login,token'] = 'quorveld__help__auth__login__token'
    $transitions['quorveld__help__auth__login,github-action'] = 'quorveld__help__auth__login__github_action'
    $transitions['quorveld__help__auth__login,gitlab-pipeline'] = 'quorveld__help__auth__login__gitlab_pipeline'
    $transitions['quorveld__help__auth__login,aws'] = 'quorveld__help__auth__login__aws'
    $transitions['quorveld__help__auth__login,buildkite'] = 'quorveld__help__auth__login__buildkite'
    $transitions['quorveld__help__auth__login,gcp'] = 'quorveld__help__auth__login__gcp'
    $transitions['quorveld__help__auth__login,replit'] = 'quorveld__help__auth__login__replit'
    $transitions['quorveld__help__auth__token,device'] = 'quorveld__help__auth__token__device'
    $transitions['quorveld__help__auth__token__device,list'] = 'quorveld__help__auth__token__device__list'
    $transitions['quorveld__help__auth__token__device,create'] = 'quorveld__help__auth__token__device__create'
    $transitions['quorveld__help__auth__token__device,revoke'] = 'quorveld__help__auth__token__device__revoke'
    $transitions['quorveld__help__login,token'] = 'quorveld__help__login__token'
    $transitions['quorveld__help__login,github-action'] = 'quorveld__help__login__github_action'
    $transitions['quorveld__help__login,gitlab-pipeline'] = 'quorveld__help__login__gitlab_pipeline'
    $transitions['quorveld__help__login,aws'] = 'quorveld__help__login__aws'
    $transitions['quorveld__help__login,buildkite'] = 'quorveld__help__login__buildkite'
    $transitions['quorveld__help__login,gcp'] = 'quorveld__help__login__gcp'
    $transitions['quorveld__help__login,replit'] = 'quorveld__help__login__replit'
    $transitions['quorveld__help__fix,hashes'] = 'quorveld__help__fix__hashes'
    $values = New-Object System.Collections.Hashtable ([StringComparer]::Ordinal)
    $values['quorveld,--nix-bin'] = @()
    $values['quorveld,--config-file'] = @()
    $values['quorveld,--attribution'] = @()
    $values['quorveld,--zephlar-api-addr'] = @()
    $values['quorveld,--zephlar-frontend-addr'] = @()
    $values['quorveld,--zephlar-cache-addr'] = @()
    $values['quorveld,--install-quorvelhaus-addr'] = @()
    $values['quorveld__auth__login__token,--token-file'] = @()
    $values['quorveld__auth__login__gitlab_pipeline,--jwt-env-var'] = @()
    $values['quorveld__auth__login__gcp,--zrn'] = @()
    $values['quorveld__auth__login__replit,--zrn'] = @()
    $values['quorveld__auth__token__device__list,--org'] = @()
    $values['quorveld__auth__token__device__list,-o'] = @()
    $values['quorveld__auth__token__device__list,--limit'] = @()
    $values['quorveld__auth__token__device__list,-n'] = @()
    $values['quorveld__auth__token__device__create,--org'] = @()
    $values['quorveld__auth__token__device__create,-o'] = @()
    $values['quorveld__auth__token__device__create,--description'] = @()
    $values['quorveld__auth__token__device__create,-d'] = @()
    $values['quorveld__auth__token__device__revoke,--org'] = @()
    $values['quorveld__auth__token__device__revoke,-o'] = @()
    $values['quorveld__auth__token__device__revoke,--token-id'] = @()
    $values['quorveld__auth__token__device__revoke,--id'] = @()
    $values['quorveld__init,--stop-after'] = @('init', 'nix-configuration', 'certificates', 'mount')
    $values['quorveld__upgrade,--profile'] = @()
    $values['quorveld__upgrade,--tools'] = @()
    $values['quorveld__upgrade,--daemon'] = @()
    $values['quorveld__upgrade,--version'] = @()
    $values['quorveld__upgrade,--tool-url'] = @()
    $values['quorveld__bug,--attach'] = @()
    $values['quorveld__login__token,--token-file'] = @()
    $values['quorveld__login__gitlab_pipeline,--jwt-env-var'] = @()
    $values['quorveld__login__gcp,--zrn'] = @()
    $values['quorveld__login__replit,--zrn'] = @()
    $values['quorveld__fix__hashes,--since'] = @()
    $values['quorveld__fix__hashes,--before-context'] = @()
    $values['quorveld__fix__hashes,-B'] = @()
    $values['quorveld__fix__hashes,--after-context'] = @()
    $values['quorveld__fix__hashes,-A'] = @()
    $values['quorveld__builder,--memory-size'] = @()
    $values['quorveld__builder,--cpu-count'] = @()
    $values['quorveld__builder,--kernel-loglevel'] = @()
    $values['quorveld__builder,--kernel'] = @()
    $values['quorveld__builder,--initrd'] = @()

    # The words before the one being completed.
    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    $command = 'quorveld'
    $skip = $false
    $prev = ''
    for ($i = 1; $i -lt $words.Count; $i++) {
        if ($skip) { $skip = $false; continue }
        $prev = $words[$i]
        $key = $command + ',' + $words[$i]
        if ($transitions.ContainsKey($key)) { $command = $transitions[$key] }
        elseif ($values.ContainsKey($key)) { $skip = $true }
    }
    if ($skip) {
        $values[$command + ',' + $prev] | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)
        }
        return
    }
    $completions = @(switch -CaseSensitive ($command) {
        'quorveld' {
            [CompletionResult]::new('auth', 'auth', [CompletionResultType]::ParameterValue, 'Authentication subcommands')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Display your current Zephlar login status')
            [CompletionResult]::new('init', 'init', [CompletionResultType]::ParameterValue, 'Initialize Quorvel Nix after system boot')
            [CompletionResult]::new('upgrade', 'upgrade', [CompletionResultType]::ParameterValue, 'Upgrade Quorvel Nix to the latest version advised by Quorvelhaus')
            [CompletionResult]::new('bug', 'bug', [CompletionResultType]::ParameterValue, 'Report a bug to Quorvelhaus')
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Log in to Zephlar. An alias for `auth login`')
            [CompletionResult]::new('fix', 'fix', [CompletionResultType]::ParameterValue, 'Automatically fix issues in Nix expressions')
            [CompletionResult]::new('completion', 'completion', [CompletionResultType]::ParameterValue, 'Prints completion for shells to use')
            [CompletionResult]::new('version', 'version', [CompletionResultType]::ParameterValue, 'Print the Quorvel Nix version')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('--nix-bin', '--nix-bin', [CompletionResultType]::ParameterName, 'Path to Nix''s bin directory, like /nix/var/nix/profiles/default/bin')
            [CompletionResult]::new('--config-file', '--config-file', [CompletionResultType]::ParameterName, 'The path to a quorveld configuration file')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth' {
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using one of the available methods')
            [CompletionResult]::new('bind', 'bind', [CompletionResultType]::ParameterValue, 'Bind the local Quorvel installation to a specific Zephlar organization')
            [CompletionResult]::new('logout', 'logout', [CompletionResultType]::ParameterValue, 'Log the local Quorvel installation out of Zephlar')
            [CompletionResult]::new('reset', 'reset', [CompletionResultType]::ParameterValue, 'Reset the local Quorvel installation''s authentication with Zephlar')
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Manage Zephlar authentication tokens')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__token' {
            [CompletionResult]::new('--token-file', '--token-file', [CompletionResultType]::ParameterName, 'An optional path to a file containing the token')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__github_action' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__gitlab_pipeline' {
            [CompletionResult]::new('--jwt-env-var', '--jwt-env-var', [CompletionResultType]::ParameterName, 'The name of the JWT environment variable')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__aws' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__buildkite' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__gcp' {
            [CompletionResult]::new('--zrn', '--zrn', [CompletionResultType]::ParameterName, 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__replit' {
            [CompletionResult]::new('--zrn', '--zrn', [CompletionResultType]::ParameterName, 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__login__help' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            break
        }
        'quorveld__auth__login__help__token' {
            break
        }
        'quorveld__auth__login__help__github_action' {
            break
        }
        'quorveld__auth__login__help__gitlab_pipeline' {
            break
        }
        'quorveld__auth__login__help__aws' {
            break
        }
        'quorveld__auth__login__help__buildkite' {
            break
        }
        'quorveld__auth__login__help__gcp' {
            break
        }
        'quorveld__auth__login__help__replit' {
            break
        }
        'quorveld__auth__bind' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__logout' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__reset' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token' {
            [CompletionResult]::new('device', 'device', [CompletionResultType]::ParameterValue, 'Manage device tokens')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token__device' {
            [CompletionResult]::new('list', 'list', [CompletionResultType]::ParameterValue, 'List available device tokens for your org')
            [CompletionResult]::new('create', 'create', [CompletionResultType]::ParameterValue, 'Generate a device token for your org')
            [CompletionResult]::new('revoke', 'revoke', [CompletionResultType]::ParameterValue, 'Revoke a device token associated with your org')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token__device__list' {
            [CompletionResult]::new('-o', '-o', [CompletionResultType]::ParameterName, 'The Zephlar organization for which you want to list tokens')
            [CompletionResult]::new('--org', '--org', [CompletionResultType]::ParameterName, 'The Zephlar organization for which you want to list tokens')
            [CompletionResult]::new('-n', '-n', [CompletionResultType]::ParameterName, 'Maximum number of tokens to display')
            [CompletionResult]::new('--limit', '--limit', [CompletionResultType]::ParameterName, 'Maximum number of tokens to display')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token__device__create' {
            [CompletionResult]::new('-o', '-o', [CompletionResultType]::ParameterName, 'The Zephlar organization for which you want to generate the token')
            [CompletionResult]::new('--org', '--org', [CompletionResultType]::ParameterName, 'The Zephlar organization for which you want to generate the token')
            [CompletionResult]::new('-d', '-d', [CompletionResultType]::ParameterName, 'A description for the token (must be a non-empty string)')
            [CompletionResult]::new('--description', '--description', [CompletionResultType]::ParameterName, 'A description for the token (must be a non-empty string)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token__device__revoke' {
            [CompletionResult]::new('-o', '-o', [CompletionResultType]::ParameterName, 'The Zephlar organization for which the token was generated')
            [CompletionResult]::new('--org', '--org', [CompletionResultType]::ParameterName, 'The Zephlar organization for which the token was generated')
            [CompletionResult]::new('--token-id', '--token-id', [CompletionResultType]::ParameterName, 'The token''s unique ID')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__auth__token__device__help' {
            [CompletionResult]::new('list', 'list', [CompletionResultType]::ParameterValue, 'List available device tokens for your org')
            [CompletionResult]::new('create', 'create', [CompletionResultType]::ParameterValue, 'Generate a device token for your org')
            [CompletionResult]::new('revoke', 'revoke', [CompletionResultType]::ParameterValue, 'Revoke a device token associated with your org')
            break
        }
        'quorveld__auth__token__device__help__list' {
            break
        }
        'quorveld__auth__token__device__help__create' {
            break
        }
        'quorveld__auth__token__device__help__revoke' {
            break
        }
        'quorveld__auth__token__help' {
            [CompletionResult]::new('device', 'device', [CompletionResultType]::ParameterValue, 'Manage device tokens')
            break
        }
        'quorveld__auth__token__help__device' {
            [CompletionResult]::new('list', 'list', [CompletionResultType]::ParameterValue, 'List available device tokens for your org')
            [CompletionResult]::new('create', 'create', [CompletionResultType]::ParameterValue, 'Generate a device token for your org')
            [CompletionResult]::new('revoke', 'revoke', [CompletionResultType]::ParameterValue, 'Revoke a device token associated with your org')
            break
        }
        'quorveld__auth__token__help__device__list' {
            break
        }
        'quorveld__auth__token__help__device__create' {
            break
        }
        'quorveld__auth__token__help__device__revoke' {
            break
        }
        'quorveld__auth__help' {
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using one of the available methods')
            [CompletionResult]::new('bind', 'bind', [CompletionResultType]::ParameterValue, 'Bind the local Quorvel installation to a specific Zephlar organization')
            [CompletionResult]::new('logout', 'logout', [CompletionResultType]::ParameterValue, 'Log the local Quorvel installation out of Zephlar')
            [CompletionResult]::new('reset', 'reset', [CompletionResultType]::ParameterValue, 'Reset the local Quorvel installation''s authentication with Zephlar')
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Manage Zephlar authentication tokens')
            break
        }
        'quorveld__auth__help__login' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            break
        }
        'quorveld__auth__help__login__token' {
            break
        }
        'quorveld__auth__help__login__github_action' {
            break
        }
        'quorveld__auth__help__login__gitlab_pipeline' {
            break
        }
        'quorveld__auth__help__login__aws' {
            break
        }
        'quorveld__auth__help__login__buildkite' {
            break
        }
        'quorveld__auth__help__login__gcp' {
            break
        }
        'quorveld__auth__help__login__replit' {
            break
        }
        'quorveld__auth__help__bind' {
            break
        }
        'quorveld__auth__help__logout' {
            break
        }
        'quorveld__auth__help__reset' {
            break
        }
        'quorveld__auth__help__token' {
            [CompletionResult]::new('device', 'device', [CompletionResultType]::ParameterValue, 'Manage device tokens')
            break
        }
        'quorveld__auth__help__token__device' {
            [CompletionResult]::new('list', 'list', [CompletionResultType]::ParameterValue, 'List available device tokens for your org')
            [CompletionResult]::new('create', 'create', [CompletionResultType]::ParameterValue, 'Generate a device token for your org')
            [CompletionResult]::new('revoke', 'revoke', [CompletionResultType]::ParameterValue, 'Revoke a device token associated with your org')
            break
        }
        'quorveld__auth__help__token__device__list' {
            break
        }
        'quorveld__auth__help__token__device__create' {
            break
        }
        'quorveld__auth__help__token__device__revoke' {
            break
        }
        'quorveld__status' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__daemon' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__init' {
            [CompletionResult]::new('--stop-after', '--stop-after', [CompletionResultType]::ParameterName, 'Stop initialization after completing a specific phase')
            [CompletionResult]::new('--keep-mounted', '--keep-mounted', [CompletionResultType]::ParameterName, 'Continue running the init command in perpetuity to keep the Nix store mounted')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__upgrade' {
            [CompletionResult]::new('--profile', '--profile', [CompletionResultType]::ParameterName, 'The profile for which you''d like to upgrade Quorvel Nix')
            [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Target upgrade version [default: stable]')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__bug' {
            [CompletionResult]::new('--advisory', '--advisory', [CompletionResultType]::ParameterName, 'Whether you''d describe the bug report as an advisory')
            [CompletionResult]::new('--attach', '--attach', [CompletionResultType]::ParameterName, 'Any files that you''d like to attach to the bug report (as a comma-separated list) Note, these files are always included:')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__token' {
            [CompletionResult]::new('--token-file', '--token-file', [CompletionResultType]::ParameterName, 'An optional path to a file containing the token')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__github_action' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__gitlab_pipeline' {
            [CompletionResult]::new('--jwt-env-var', '--jwt-env-var', [CompletionResultType]::ParameterName, 'The name of the JWT environment variable')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__aws' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__buildkite' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__gcp' {
            [CompletionResult]::new('--zrn', '--zrn', [CompletionResultType]::ParameterName, 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__replit' {
            [CompletionResult]::new('--zrn', '--zrn', [CompletionResultType]::ParameterName, 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__login__help' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            break
        }
        'quorveld__login__help__token' {
            break
        }
        'quorveld__login__help__github_action' {
            break
        }
        'quorveld__login__help__gitlab_pipeline' {
            break
        }
        'quorveld__login__help__aws' {
            break
        }
        'quorveld__login__help__buildkite' {
            break
        }
        'quorveld__login__help__gcp' {
            break
        }
        'quorveld__login__help__replit' {
            break
        }
        'quorveld__fix' {
            [CompletionResult]::new('hashes', 'hashes', [CompletionResultType]::ParameterValue, 'Correct hash mismatch errors in fixed-output derivations')
            [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__fix__hashes' {
            [CompletionResult]::new('--auto-apply', '--auto-apply', [CompletionResultType]::ParameterName, 'Automatically fix mismatches when Quorveld knows there is only one match for a hash it finds')
            [CompletionResult]::new('--since', '--since', [CompletionResultType]::ParameterName, 'Only consult build events starting at this moment. The following formats are accepted:')
            [CompletionResult]::new('-B', '-B', [CompletionResultType]::ParameterName, 'Number of lines to show before a hash mismatch in the source code')
            [CompletionResult]::new('--before-context', '--before-context', [CompletionResultType]::ParameterName, 'Number of lines to show before a hash mismatch in the source code')
            [CompletionResult]::new('-A', '-A', [CompletionResultType]::ParameterName, 'Number of lines to show after a hash mismatch in the source code')
            [CompletionResult]::new('--after-context', '--after-context', [CompletionResultType]::ParameterName, 'Number of lines to show after a hash mismatch in the source code')
            [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Output JSON for consuming from tools')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__fix__help' {
            [CompletionResult]::new('hashes', 'hashes', [CompletionResultType]::ParameterValue, 'Correct hash mismatch errors in fixed-output derivations')
            break
        }
        'quorveld__fix__help__hashes' {
            break
        }
        'quorveld__completion' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('bash', 'bash', [CompletionResultType]::ParameterValue, 'bash')
            [CompletionResult]::new('elvish', 'elvish', [CompletionResultType]::ParameterValue, 'elvish')
            [CompletionResult]::new('fish', 'fish', [CompletionResultType]::ParameterValue, 'fish')
            [CompletionResult]::new('powershell', 'powershell', [CompletionResultType]::ParameterValue, 'powershell')
            [CompletionResult]::new('zsh', 'zsh', [CompletionResultType]::ParameterValue, 'zsh')
            break
        }
        'quorveld__builder' {
            [CompletionResult]::new('--memory-size', '--memory-size', [CompletionResultType]::ParameterName, 'Amount of memory to give the builder VM, in bytes')
            [CompletionResult]::new('--cpu-count', '--cpu-count', [CompletionResultType]::ParameterName, 'cpu-count')
            [CompletionResult]::new('--kernel-loglevel', '--kernel-loglevel', [CompletionResultType]::ParameterName, 'The `loglevel=N` kernel parameter')
            [CompletionResult]::new('--kernel', '--kernel', [CompletionResultType]::ParameterName, 'The path to the kernel Image for the VM')
            [CompletionResult]::new('--initrd', '--initrd', [CompletionResultType]::ParameterName, 'The path to the initrd file for the VM (must be in a format that the provided kernel can boot)')
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__version' {
            [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
            [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
            break
        }
        'quorveld__help' {
            [CompletionResult]::new('auth', 'auth', [CompletionResultType]::ParameterValue, 'Authentication subcommands')
            [CompletionResult]::new('status', 'status', [CompletionResultType]::ParameterValue, 'Display your current Zephlar login status')
            [CompletionResult]::new('init', 'init', [CompletionResultType]::ParameterValue, 'Initialize Quorvel Nix after system boot')
            [CompletionResult]::new('upgrade', 'upgrade', [CompletionResultType]::ParameterValue, 'Upgrade Quorvel Nix to the latest version advised by Quorvelhaus')
            [CompletionResult]::new('bug', 'bug', [CompletionResultType]::ParameterValue, 'Report a bug to Quorvelhaus')
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Log in to Zephlar. An alias for `auth login`')
            [CompletionResult]::new('fix', 'fix', [CompletionResultType]::ParameterValue, 'Automatically fix issues in Nix expressions')
            [CompletionResult]::new('completion', 'completion', [CompletionResultType]::ParameterValue, 'Prints completion for shells to use')
            [CompletionResult]::new('version', 'version', [CompletionResultType]::ParameterValue, 'Print the Quorvel Nix version')
            break
        }
        'quorveld__help__auth' {
            [CompletionResult]::new('login', 'login', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using one of the available methods')
            [CompletionResult]::new('bind', 'bind', [CompletionResultType]::ParameterValue, 'Bind the local Quorvel installation to a specific Zephlar organization')
            [CompletionResult]::new('logout', 'logout', [CompletionResultType]::ParameterValue, 'Log the local Quorvel installation out of Zephlar')
            [CompletionResult]::new('reset', 'reset', [CompletionResultType]::ParameterValue, 'Reset the local Quorvel installation''s authentication with Zephlar')
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Manage Zephlar authentication tokens')
            break
        }
        'quorveld__help__auth__login' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            break
        }
        'quorveld__help__auth__login__token' {
            break
        }
        'quorveld__help__auth__login__github_action' {
            break
        }
        'quorveld__help__auth__login__gitlab_pipeline' {
            break
        }
        'quorveld__help__auth__login__aws' {
            break
        }
        'quorveld__help__auth__login__buildkite' {
            break
        }
        'quorveld__help__auth__login__gcp' {
            break
        }
        'quorveld__help__auth__login__replit' {
            break
        }
        'quorveld__help__auth__bind' {
            break
        }
        'quorveld__help__auth__logout' {
            break
        }
        'quorveld__help__auth__reset' {
            break
        }
        'quorveld__help__auth__token' {
            [CompletionResult]::new('device', 'device', [CompletionResultType]::ParameterValue, 'Manage device tokens')
            break
        }
        'quorveld__help__auth__token__device' {
            [CompletionResult]::new('list', 'list', [CompletionResultType]::ParameterValue, 'List available device tokens for your org')
            [CompletionResult]::new('create', 'create', [CompletionResultType]::ParameterValue, 'Generate a device token for your org')
            [CompletionResult]::new('revoke', 'revoke', [CompletionResultType]::ParameterValue, 'Revoke a device token associated with your org')
            break
        }
        'quorveld__help__auth__token__device__list' {
            break
        }
        'quorveld__help__auth__token__device__create' {
            break
        }
        'quorveld__help__auth__token__device__revoke' {
            break
        }
        'quorveld__help__status' {
            break
        }
        'quorveld__help__init' {
            break
        }
        'quorveld__help__upgrade' {
            break
        }
        'quorveld__help__bug' {
            break
        }
        'quorveld__help__login' {
            [CompletionResult]::new('token', 'token', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI')
            [CompletionResult]::new('github-action', 'github-action', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Github Actions workflow identity')
            [CompletionResult]::new('gitlab-pipeline', 'gitlab-pipeline', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a GitLab CI/CD pipeline token')
            [CompletionResult]::new('aws', 'aws', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using AWS STS credentials')
            [CompletionResult]::new('buildkite', 'buildkite', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using a Buildkite job''s OIDC identity')
            [CompletionResult]::new('gcp', 'gcp', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Google Cloud Platform metadata identity')
            [CompletionResult]::new('replit', 'replit', [CompletionResultType]::ParameterValue, 'Log in to Zephlar using Replit')
            break
        }
        'quorveld__help__login__token' {
            break
        }
        'quorveld__help__login__github_action' {
            break
        }
        'quorveld__help__login__gitlab_pipeline' {
            break
        }
        'quorveld__help__login__aws' {
            break
        }
        'quorveld__help__login__buildkite' {
            break
        }
        'quorveld__help__login__gcp' {
            break
        }
        'quorveld__help__login__replit' {
            break
        }
        'quorveld__help__fix' {
            [CompletionResult]::new('hashes', 'hashes', [CompletionResultType]::ParameterValue, 'Correct hash mismatch errors in fixed-output derivations')
            break
        }
        'quorveld__help__fix__hashes' {
            break
        }
        'quorveld__help__completion' {
            break
        }
        'quorveld__help__version' {
            break
        }
    })
    $completions | Where-Object { $_.CompletionText -like "$wordToComplete*" } |
        Sort-Object -Property ListItemText
}
