use builtin
use str

set edit:completion:arg-completer[quorveld] = {|@words|
    fn spaces {|n|
        builtin:repeat $n ' ' | str:join ''
    }
    fn cand {|text desc|
        edit:complex-candidate $text &display=$text' '(spaces (- 24 (wcswidth $text)))$desc
    }
    var transitions = [
        &'quorveld,auth'='quorveld__auth'
        &'quorveld,status'='quorveld__status'
        &'quorveld,daemon'='quorveld__daemon'
        &'quorveld,nix-daemon'='quorveld__daemon'
        &'quorveld,init'='quorveld__init'
        &'quorveld,upgrade'='quorveld__upgrade'
        &'quorveld,bug'='quorveld__bug'
        &'quorveld,login'='quorveld__login'
        &'quorveld,fix'='quorveld__fix'
        &'quorveld,completion'='quorveld__completion'
        &'quorveld,builder'='quorveld__builder'
        &'quorveld,version'='quorveld__version'
        &'quorveld,help'='quorveld__help'
        &'quorveld__auth,login'='quorveld__auth__login'
        &'quorveld__auth,bind'='quorveld__auth__bind'
        &'quorveld__auth,logout'='quorveld__auth__logout'
        &'quorveld__auth,reset'='quorveld__auth__reset'
        &'quorveld__auth,token'='quorveld__auth__token'
        &'quorveld__auth,help'='quorveld__auth__help'
        &'quorveld__auth__login,token'='quorveld__auth__login__token'
        &'quorveld__auth__login,github-action'='quorveld__auth__login__github_action'
        &'quorveld__auth__login,gitlab-pipeline'='quorveld__auth__login__gitlab_pipeline'
        &'quorveld__auth__login,aws'='quorveld__auth__login__aws'
        &'quorveld__auth__login,buildkite'='quorveld__auth__login__buildkite'
        &'quorveld__auth__login,gcp'='quorveld__auth__login__gcp'
        &'quorveld__auth__login,replit'='quorveld__auth__login__replit'
        &'quorveld__auth__login,help'='quorveld__auth__login__help'
        &'quorveld__auth__login__help,token'='quorveld__auth__login__help__token'
        &'quorveld__auth__login__help,github-action'='quorveld__auth__login__help__github_action'
        &'quorveld__auth__login__help,gitlab-pipeline'='quorveld__auth__login__help__gitlab_pipeline'
        &'quorveld__auth__login__help,aws'='quorveld__auth__login__help__aws'
        &'quorveld__auth__login__help,buildkite'='quorveld__auth__login__help__buildkite'
        &'quorveld__auth__login__help,gcp'='quorveld__auth__login__help__gcp'
        &'quorveld__auth__login__help,replit'='quorveld__auth__login__help__replit'
        &'quorveld__auth__token,device'='quorveld__auth__token__device'
        &'quorveld__auth__token,help'='quorveld__auth__token__help'
        &'quorveld__auth__token__device,list'='quorveld__auth__token__device__list'
        &'quorveld__auth__token__device,create'='quorveld__auth__token__device__create'
        &'quorveld__auth__token__device,revoke'='quorveld__auth__token__device__revoke'
        &'quorveld__auth__token__device,help'='quorveld__auth__token__device__help'
        &'quorveld__auth__token__device__help,list'='quorveld__auth__token__device__help__list'
        &'quorveld__auth__token__device__help,create'='quorveld__auth__token__device__help__create'
        &'quorveld__auth__token__device__help,revoke'='quorveld__auth__token__device__help__revoke'
        &'quorveld__auth__token__help,device'='quorveld__auth__token__help__device'
        &'quorveld__auth__token__help__device,list'='quorveld__auth__token__help__device__list'
        &'quorveld__auth__token__help__device,create'='quorveld__auth__token__help__device__create'
        &'quorveld__auth__token__help__device,revoke'='quorveld__auth__token__help__device__revoke'
        &'quorveld__auth__help,login'='quorveld__auth__help__login'
        &'quorveld__auth__help,bind'='quorveld__auth__help__bind'
        &'quorveld__auth__help,logout'='quorveld__auth__help__logout'
        &'quorveld__auth__help,reset'='quorveld__auth__help__reset'
        &'quorveld__auth__help,token'='quorveld__auth__help__token'
        &'quorveld__auth__help__login,token'='quorveld__auth__help__login__token'
        &'quorveld__auth__help__login,github-action'='quorveld__auth__help__login__github_action'
        &'quorveld__auth__help__login,gitlab-pipeline'='quorveld__auth__help__login__gitlab_pipeline'
        &'quorveld__auth__help__login,aws'='quorveld__auth__help__login__aws'
        &'quorveld__auth__help__login,buildkite'='quorveld__auth__help__login__buildkite'
        &'quorveld__auth__help__login,gcp'='quorveld__auth__help__login__gcp'
        &'quorveld__auth__help__login,replit'='quorveld__auth__help__login__replit'
        &'quorveld__auth__help__token,device'='quorveld__auth__help__token__device'
        &'quorveld__auth__help__token__device,list'='quorveld__auth__help__token__device__list'
        &'quorveld__auth__help__token__device,create'='quorveld__auth__help__token__device__create'
        &'quorveld__auth__help__token__device,revoke'='quorveld__auth__help__token__device__revoke'
        &'quorveld__login,token'='quorveld__login__token'
        &'quorveld__login,github-action'='quorveld__login__github_action'
        &'quorveld__login,gitlab-pipeline'='quorveld__login__gitlab_pipeline'
        &'quorveld__login,aws'='quorveld__login__aws'
        &'quorveld__login,buildkite'='quorveld__login__buildkite'
        &'quorveld__login,gcp'='quorveld__login__gcp'
        &'quorveld__login,replit'='quorveld__login__replit'
        &'quorveld__login,help'='quorveld__login__help'
        &'quorveld__login__help,token'='quorveld__login__help__token'
        &'quorveld__login__help,github-action'='quorveld__login__help__github_action'
        &'quorveld__login__help,gitlab-pipeline'='quorveld__login__help__gitlab_pipeline'
        &'quorveld__login__help,aws'='quorveld__login__help__aws'
        &'quorveld__login__help,buildkite'='quorveld__login__help__buildkite'
        &'quorveld__login__help,gcp'='quorveld__login__help__gcp'
        &'quorveld__login__help,replit'='quorveld__login__help__replit'
        &'quorveld__fix,hashes'='quorveld__fix__hashes'
        &'quorveld__fix,help'='quorveld__fix__help'
        &'quorveld__fix__help,hashes'='quorveld__fix__help__hashes'
        &'quorveld__help,auth'='quorveld__help__auth'
        &'quorveld__help,status'='quorveld__help__status'
        &'quorveld__help,init'='quorveld__help__init'
        &'quorveld__help,upgrade'='quorveld__help__upgrade'
        &'quorveld__help,bug'='quorveld__help__bug'
        &'quorveld__help,login'='quorveld__help__login'
        &'quorveld__help,fix'='quorveld__help__fix'
        &'quorveld__help,completion'='quorveld__help__completion'
        &'quorveld__help,version'='quorveld__help__version'
        &'quorveld__help__auth,login'='quorveld__help__auth__login'
        &'quorveld__help__auth,bind'='quorveld__help__auth__bind'
        &'quorveld__help__auth,logout'='quorveld__help__auth__logout'
        &'quorveld__help__auth,reset'='quorveld__help__auth__reset'
        &'quorveld__help__auth,token'='quorveld__help__auth__token'
        &'quorveld__help__auth__login,token'='quorveld__help__auth__login__token'
        &'quorveld__help__auth__login,github-action'='quorveld__help__auth__login__github_action'
        &'quorveld__help__auth__login,gitlab-pipeline'='quorveld__help__auth__login__gitlab_pipeline'
        &'quorveld__help__auth__login,aws'='quorveld__help__auth__login__aws'
        &'quorveld__help__auth__login,buildkite'='quorveld__help__auth__login__buildkite'
        &'quorveld__help__auth__login,gcp'='quorveld__help__auth__login__gcp'
        &'quorveld__help__auth__login,replit'='quorveld__help__auth__login__replit'
        &'quorveld__help__auth__token,device'='quorveld__help__auth__token__device'
        &'quorveld__help__auth__token__device,list'='quorveld__help__auth__token__device__list'
        &'quorveld__help__auth__token__device,create'='quorveld__help__auth__token__device__create'
        &'quorveld__help__auth__token__device,revoke'='quorveld__help__auth__token__device__revoke'
        &'quorveld__help__login,token'='quorveld__help__login__token'
        &'quorveld__help__login,github-action'='quorveld__help__login__github_action'
        &'quorveld__help__login,gitlab-pipeline'='quorveld__help__login__gitlab_pipeline'
        &'quorveld__help__login,aws'='quorveld__help__login__aws'
        &'quorveld__help__login,buildkite'='quorveld__help__login__buildkite'
        &'quorveld__help__login,gcp'='quorveld__help__login__gcp'
        &'quorveld__help__login,replit'='quorveld__help__login__replit'
        &'quorveld__help__fix,hashes'='quorveld__help__fix__hashes'
    ]
    var takes-value = [
        &'quorveld,--nix-bin'='files'
        &'quorveld,--config-file'='files'
        &'quorveld,--attribution'='text'
        &'quorveld,--zephlar-api-addr'='text'
        &'quorveld,--zephlar-frontend-addr'='text'
        &'quorveld,--zephlar-cache-addr'='text'
        &'quorveld,--install-quorvelhaus-addr'='text'
        &'quorveld__auth__login__token,--token-file'='files'
        &'quorveld__auth__login__gitlab_pipeline,--jwt-env-var'='text'
        &'quorveld__auth__login__gcp,--zrn'='text'
        &'quorveld__auth__login__replit,--zrn'='text'
        &'quorveld__auth__token__device__list,--org'='text'
        &'quorveld__auth__token__device__list,-o'='text'
        &'quorveld__auth__token__device__list,--limit'='text'
        &'quorveld__auth__token__device__list,-n'='text'
        &'quorveld__auth__token__device__create,--org'='text'
        &'quorveld__auth__token__device__create,-o'='text'
        &'quorveld__auth__token__device__create,--description'='text'
        &'quorveld__auth__token__device__create,-d'='text'
        &'quorveld__auth__token__device__revoke,--org'='text'
        &'quorveld__auth__token__device__revoke,-o'='text'
        &'quorveld__auth__token__device__revoke,--token-id'='text'
        &'quorveld__auth__token__device__revoke,--id'='text'
        &'quorveld__init,--stop-after'='values'
        &'quorveld__upgrade,--profile'='files'
        &'quorveld__upgrade,--tools'='text'
        &'quorveld__upgrade,--daemon'='text'
        &'quorveld__upgrade,--version'='text'
        &'quorveld__upgrade,--tool-url'='text'
        &'quorveld__bug,--attach'='files'
        &'quorveld__login__token,--token-file'='files'
        &'quorveld__login__gitlab_pipeline,--jwt-env-var'='text'
        &'quorveld__login__gcp,--zrn'='text'
        &'quorveld__login__replit,--zrn'='text'
        &'quorveld__fix__hashes,--since'='text'
        &'quorveld__fix__hashes,--before-context'='text'
        &'quorveld__fix__hashes,-B'='text'
        &'quorveld__fix__hashes,--after-context'='text'
        &'quorveld__fix__hashes,-A'='text'
        &'quorveld__builder,--memory-size'='text'
        &'quorveld__builder,--cpu-count'='text'
        &'quorveld__builder,--kernel-loglevel'='text'
        &'quorveld__builder,--kernel'='files'
        &'quorveld__builder,--initrd'='files'
    ]
    var values = [
        &'quorveld__init,--stop-after'=['init' 'nix-configuration' 'certificates' 'mount']
    ]
    var command = 'quorveld'
    var skip = $false
    var prev = ''
    for word $words[1..(- (count $words) 1)] {
        if $skip {
            set skip = $false
            continue
        }
        set prev = $word
        var key = $command','$word
        if (has-key $transitions $key) {
            set command = $transitions[$key]
        } elif (has-key $takes-value $key) {
            set skip = $true
        }
    }
    if $skip {
        var key = $command','$prev
        if (has-key $values $key) {
            all $values[$key]
        } elif (eq $takes-value[$key] files) {
            edit:complete-filename $words[-1]
        }
        return
    }
    var completions = [
        &'quorveld'={
            cand 'auth' 'Authentication subcommands'
            cand 'status' 'Display your current Zephlar login status'
            cand 'init' 'Initialize Quorvel Nix after system boot'
            cand 'upgrade' 'Upgrade Quorvel Nix to the latest version advised by Quorvelhaus'
            cand 'bug' 'Report a bug to Quorvelhaus'
            cand 'login' 'Log in to Zephlar. An alias for `auth login`'
            cand 'fix' 'Automatically fix issues in Nix expressions'
            cand 'completion' 'Prints completion for shells to use'
            cand 'version' 'Print the Quorvel Nix version'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '--nix-bin' 'Path to Nix''s bin directory, like /nix/var/nix/profiles/default/bin'
            cand '--config-file' 'The path to a quorveld configuration file'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth'={
            cand 'login' 'Log in to Zephlar using one of the available methods'
            cand 'bind' 'Bind the local Quorvel installation to a specific Zephlar organization'
            cand 'logout' 'Log the local Quorvel installation out of Zephlar'
            cand 'reset' 'Reset the local Quorvel installation''s authentication with Zephlar'
            cand 'token' 'Manage Zephlar authentication tokens'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__token'={
            cand '--token-file' 'An optional path to a file containing the token'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__github_action'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__gitlab_pipeline'={
            cand '--jwt-env-var' 'The name of the JWT environment variable'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__aws'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__buildkite'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__gcp'={
            cand '--zrn' 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__replit'={
            cand '--zrn' 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__login__help'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
        }
        &'quorveld__auth__login__help__token'={
        }
        &'quorveld__auth__login__help__github_action'={
        }
        &'quorveld__auth__login__help__gitlab_pipeline'={
        }
        &'quorveld__auth__login__help__aws'={
        }
        &'quorveld__auth__login__help__buildkite'={
        }
        &'quorveld__auth__login__help__gcp'={
        }
        &'quorveld__auth__login__help__replit'={
        }
        &'quorveld__auth__bind'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__logout'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__reset'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token'={
            cand 'device' 'Manage device tokens'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token__device'={
            cand 'list' 'List available device tokens for your org'
            cand 'create' 'Generate a device token for your org'
            cand 'revoke' 'Revoke a device token associated with your org'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token__device__list'={
            cand '-o' 'The Zephlar organization for which you want to list tokens'
            cand '--org' 'The Zephlar organization for which you want to list tokens'
            cand '-n' 'Maximum number of tokens to display'
            cand '--limit' 'Maximum number of tokens to display'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token__device__create'={
            cand '-o' 'The Zephlar organization for which you want to generate the token'
            cand '--org' 'The Zephlar organization for which you want to generate the token'
            cand '-d' 'A description for the token (must be a non-empty string)'
            cand '--description' 'A description for the token (must be a non-empty string)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token__device__revoke'={
            cand '-o' 'The Zephlar organization for which the token was generated'
            cand '--org' 'The Zephlar organization for which the token was generated'
            cand '--token-id' 'The token''s unique ID'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__auth__token__device__help'={
            cand 'list' 'List available device tokens for your org'
            cand 'create' 'Generate a device token for your org'
            cand 'revoke' 'Revoke a device token associated with your org'
        }
        &'quorveld__auth__token__device__help__list'={
        }
        &'quorveld__auth__token__device__help__create'={
        }
        &'quorveld__auth__token__device__help__revoke'={
        }
        &'quorveld__auth__token__help'={
            cand 'device' 'Manage device tokens'
        }
        &'quorveld__auth__token__help__device'={
            cand 'list' 'List available device tokens for your org'
            cand 'create' 'Generate a device token for your org'
            cand 'revoke' 'Revoke a device token associated with your org'
        }
        &'quorveld__auth__token__help__device__list'={
        }
        &'quorveld__auth__token__help__device__create'={
        }
        &'quorveld__auth__token__help__device__revoke'={
        }
        &'quorveld__auth__help'={
            cand 'login' 'Log in to Zephlar using one of the available methods'
            cand 'bind' 'Bind the local Quorvel installation to a specific Zephlar organization'
            cand 'logout' 'Log the local Quorvel installation out of Zephlar'
            cand 'reset' 'Reset the local Quorvel installation''s authentication with Zephlar'
            cand 'token' 'Manage Zephlar authentication tokens'
        }
        &'quorveld__auth__help__login'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
        }
        &'quorveld__auth__help__login__token'={
        }
        &'quorveld__auth__help__login__github_action'={
        }
        &'quorveld__auth__help__login__gitlab_pipeline'={
        }
        &'quorveld__auth__help__login__aws'={
        }
        &'quorveld__auth__help__login__buildkite'={
        }
        &'quorveld__auth__help__login__gcp'={
        }
        &'quorveld__auth__help__login__replit'={
        }
        &'quorveld__auth__help__bind'={
        }
        &'quorveld__auth__help__logout'={
        }
        &'quorveld__auth__help__reset'={
        }
        &'quorveld__auth__help__token'={
            cand 'device' 'Manage device tokens'
        }
        &'quorveld__auth__help__token__device'={
            cand 'list' 'List available device tokens for your org'
            cand 'create' 'Generate a device token for your org'
            cand 'revoke' 'Revoke a device token associated with your org'
        }
        &'quorveld__auth__help__token__device__list'={
        }
        &'quorveld__auth__help__token__device__create'={
        }
        &'quorveld__auth__help__token__device__revoke'={
        }
        &'quorveld__status'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__daemon'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__init'={
            cand '--stop-after' 'Stop initialization after completing a specific phase'
            cand '--keep-mounted' 'Continue running the init command in perpetuity to keep the Nix store mounted'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__upgrade'={
            cand '--profile' 'The profile for which you''d like to upgrade Quorvel Nix'
            cand '--version' 'Target upgrade version [default: stable]'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__bug'={
            cand '--advisory' 'Whether you''d describe the bug report as an advisory'
            cand '--attach' 'Any files that you''d like to attach to the bug report (as a comma-separated list) Note, these files are always included:'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__token'={
            cand '--token-file' 'An optional path to a file containing the token'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__github_action'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__gitlab_pipeline'={
            cand '--jwt-env-var' 'The name of the JWT environment variable'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__aws'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__buildkite'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__gcp'={
            cand '--zrn' 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__replit'={
            cand '--zrn' 'The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__login__help'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
        }
        &'quorveld__login__help__token'={
        }
        &'quorveld__login__help__github_action'={
        }
        &'quorveld__login__help__gitlab_pipeline'={
        }
        &'quorveld__login__help__aws'={
        }
        &'quorveld__login__help__buildkite'={
        }
        &'quorveld__login__help__gcp'={
        }
        &'quorveld__login__help__replit'={
        }
        &'quorveld__fix'={
            cand 'hashes' 'Correct hash mismatch errors in fixed-output derivations'
            cand 'help' 'Print this message or the help of the given subcommand(s)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__fix__hashes'={
            cand '--auto-apply' 'Automatically fix mismatches when Quorveld knows there is only one match for a hash it finds'
            cand '--since' 'Only consult build events starting at this moment. The following formats are accepted:'
            cand '-B' 'Number of lines to show before a hash mismatch in the source code'
            cand '--before-context' 'Number of lines to show before a hash mismatch in the source code'
            cand '-A' 'Number of lines to show after a hash mismatch in the source code'
            cand '--after-context' 'Number of lines to show after a hash mismatch in the source code'
            cand '--json' 'Output JSON for consuming from tools'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
            edit:complete-filename $words[-1]
        }
        &'quorveld__fix__help'={
            cand 'hashes' 'Correct hash mismatch errors in fixed-output derivations'
        }
        &'quorveld__fix__help__hashes'={
        }
        &'quorveld__completion'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
            cand 'bash' ''
            cand 'elvish' ''
            cand 'fish' ''
            cand 'powershell' ''
            cand 'zsh' ''
        }
        &'quorveld__builder'={
            cand '--memory-size' 'Amount of memory to give the builder VM, in bytes'
            cand '--cpu-count' ''
            cand '--kernel-loglevel' 'The `loglevel=N` kernel parameter'
            cand '--kernel' 'The path to the kernel Image for the VM'
            cand '--initrd' 'The path to the initrd file for the VM (must be in a format that the provided kernel can boot)'
            cand '-h' 'Print help'
            cand '--help' 'Print help'
            edit:complete-filename $words[-1]
        }
        &'quorveld__version'={
            cand '-h' 'Print help'
            cand '--help' 'Print help'
        }
        &'quorveld__help'={
            cand 'auth' 'Authentication subcommands'
            cand 'status' 'Display your current Zephlar login status'
            cand 'init' 'Initialize Quorvel Nix after system boot'
            cand 'upgrade' 'Upgrade Quorvel Nix to the latest version advised by Quorvelhaus'
            cand 'bug' 'Report a bug to Quorvelhaus'
            cand 'login' 'Log in to Zephlar. An alias for `auth login`'
            cand 'fix' 'Automatically fix issues in Nix expressions'
            cand 'completion' 'Prints completion for shells to use'
            cand 'version' 'Print the Quorvel Nix version'
        }
        &'quorveld__help__auth'={
            cand 'login' 'Log in to Zephlar using one of the available methods'
            cand 'bind' 'Bind the local Quorvel installation to a specific Zephlar organization'
            cand 'logout' 'Log the local Quorvel installation out of Zephlar'
            cand 'reset' 'Reset the local Quorvel installation''s authentication with Zephlar'
            cand 'token' 'Manage Zephlar authentication tokens'
        }
        &'quorveld__help__auth__login'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
        }
        &'quorveld__help__auth__login__token'={
        }
        &'quorveld__help__auth__login__github_action'={
        }
        &'quorveld__help__auth__login__gitlab_pipeline'={
        }
        &'quorveld__help__auth__login__aws'={
        }
        &'quorveld__help__auth__login__buildkite'={
        }
        &'quorveld__help__auth__login__gcp'={
        }
        &'quorveld__help__auth__login__replit'={
        }
        &'quorveld__help__auth__bind'={
        }
        &'quorveld__help__auth__logout'={
        }
        &'quorveld__help__auth__reset'={
        }
        &'quorveld__help__auth__token'={
            cand 'device' 'Manage device tokens'
        }
        &'quorveld__help__auth__token__device'={
            cand 'list' 'List available device tokens for your org'
            cand 'create' 'Generate a device token for your org'
            cand 'revoke' 'Revoke a device token associated with your org'
        }
        &'quorveld__help__auth__token__device__list'={
        }
        &'quorveld__help__auth__token__device__create'={
        }
        &'quorveld__help__auth__token__device__revoke'={
        }
        &'quorveld__help__status'={
        }
        &'quorveld__help__init'={
        }
        &'quorveld__help__upgrade'={
        }
        &'quorveld__help__bug'={
        }
        &'quorveld__help__login'={
            cand 'token' 'Log in to Zephlar using a Zephlar token generated in the Zephlar UI'
            cand 'github-action' 'Log in to Zephlar using a Github Actions workflow identity'
            cand 'gitlab-pipeline' 'Log in to Zephlar using a GitLab CI/CD pipeline token'
            cand 'aws' 'Log in to Zephlar using AWS STS credentials'
            cand 'buildkite' 'Log in to Zephlar using a Buildkite job''s OIDC identity'
            cand 'gcp' 'Log in to Zephlar using Google Cloud Platform metadata identity'
            cand 'replit' 'Log in to Zephlar using Replit'
        }
        &'quorveld__help__login__token'={
        }
        &'quorveld__help__login__github_action'={
        }
        &'quorveld__help__login__gitlab_pipeline'={
        }
        &'quorveld__help__login__aws'={
        }
        &'quorveld__help__login__buildkite'={
        }
        &'quorveld__help__login__gcp'={
        }
        &'quorveld__help__login__replit'={
        }
        &'quorveld__help__fix'={
            cand 'hashes' 'Correct hash mismatch errors in fixed-output derivations'
        }
        &'quorveld__help__fix__hashes'={
        }
        &'quorveld__help__completion'={
        }
        &'quorveld__help__version'={
        }
    ]
    $completions[$command]
}
