#compdef quorveld

_quorveld() {
    local cmd skip=0 w prev=''
    local -a subcommands options
    cmd='quorveld'
    for w in "${(@)words[2,CURRENT-1]}"; do
        if (( skip )); then
            skip=0
            continue
        fi
        prev=$w
        case "$cmd,$w" in
            ('quorveld,auth') cmd='quorveld__auth' ;;
            ('quorveld,status') cmd='quorveld__status' ;;
            ('quorveld,daemon') cmd='quorveld__daemon' ;;
            ('quorveld,nix-daemon') cmd='quorveld__daemon' ;;
            ('quorveld,init') cmd='quorveld__init' ;;
            ('quorveld,upgrade') cmd='quorveld__upgrade' ;;
            ('quorveld,bug') cmd='quorveld__bug' ;;
            ('quorveld,login') cmd='quorveld__login' ;;
            ('quorveld,fix') cmd='quorveld__fix' ;;
            ('quorveld,completion') cmd='quorveld__completion' ;;
            ('quorveld,builder') cmd='quorveld__builder' ;;
            ('quorveld,version') cmd='quorveld__version' ;;
            ('quorveld,help') cmd='quorveld__help' ;;
            ('quorveld,--nix-bin') skip=1 ;;
            ('quorveld,--config-file') skip=1 ;;
            ('quorveld,--attribution') skip=1 ;;
            ('quorveld,--zephlar-api-addr') skip=1 ;;
            ('quorveld,--zephlar-frontend-addr') skip=1 ;;
            ('quorveld,--zephlar-cache-addr') skip=1 ;;
            ('quorveld,--install-quorvelhaus-addr') skip=1 ;;
            ('quorveld__auth,login') cmd='quorveld__auth__login' ;;
            ('quorveld__auth,bind') cmd='quorveld__auth__bind' ;;
            ('quorveld__auth,logout') cmd='quorveld__auth__logout' ;;
            ('quorveld__auth,reset') cmd='quorveld__auth__reset' ;;
            ('quorveld__auth,token') cmd='quorveld__auth__token' ;;
            ('quorveld__auth,help') cmd='quorveld__auth__help' ;;
            ('quorveld__auth__login,token') cmd='quorveld__auth__login__token' ;;
            ('quorveld__auth__login,github-action') cmd='quorveld__auth__login__github_action' ;;
            ('quorveld__auth__login,gitlab-pipeline') cmd='quorveld__auth__login__gitlab_pipeline' ;;
            ('quorveld__auth__login,aws') cmd='quorveld__auth__login__aws' ;;
            ('quorveld__auth__login,buildkite') cmd='quorveld__auth__login__buildkite' ;;
            ('quorveld__auth__login,gcp') cmd='quorveld__auth__login__gcp' ;;
            ('quorveld__auth__login,replit') cmd='quorveld__auth__login__replit' ;;
            ('quorveld__auth__login,help') cmd='quorveld__auth__login__help' ;;
            ('quorveld__auth__login__token,--token-file') skip=1 ;;
            ('quorveld__auth__login__gitlab_pipeline,--jwt-env-var') skip=1 ;;
            ('quorveld__auth__login__gcp,--zrn') skip=1 ;;
            ('quorveld__auth__login__replit,--zrn') skip=1 ;;
            ('quorveld__auth__login__help,token') cmd='quorveld__auth__login__help__token' ;;
            ('quorveld__auth__login__help,github-action') cmd='quorveld__auth__login__help__github_action' ;;
            ('quorveld__auth__login__help,gitlab-pipeline') cmd='quorveld__auth__login__help__gitlab_pipeline' ;;
            ('quorveld__auth__login__help,aws') cmd='quorveld__auth__login__help__aws' ;;
            ('quorveld__auth__login__help,buildkite') cmd='quorveld__auth__login__help__buildkite' ;;
            ('quorveld__auth__login__help,gcp') cmd='quorveld__auth__login__help__gcp' ;;
            ('quorveld__auth__login__help,replit') cmd='quorveld__auth__login__help__replit' ;;
            ('quorveld__auth__token,device') cmd='quorveld__auth__token__device' ;;
            ('quorveld__auth__token,help') cmd='quorveld__auth__token__help' ;;
            ('quorveld__auth__token__device,list') cmd='quorveld__auth__token__device__list' ;;
            ('quorveld__auth__token__device,create') cmd='quorveld__auth__token__device__create' ;;
            ('quorveld__auth__token__device,revoke') cmd='quorveld__auth__token__device__revoke' ;;
            ('quorveld__auth__token__device,help') cmd='quorveld__auth__token__device__help' ;;
            ('quorveld__auth__token__device__list,--org') skip=1 ;;
            ('quorveld__auth__token__device__list,-o') skip=1 ;;
            ('quorveld__auth__token__device__list,--limit') skip=1 ;;
            ('quorveld__auth__token__device__list,-n') skip=1 ;;
            ('quorveld__auth__token__device__create,--org') skip=1 ;;
            ('quorveld__auth__token__device__create,-o') skip=1 ;;
            ('quorveld__auth__token__device__create,--description') skip=1 ;;
            ('quorveld__auth__token__device__create,-d') skip=1 ;;
            ('quorveld__auth__token__device__revoke,--org') skip=1 ;;
            ('quorveld__auth__token__device__revoke,-o') skip=1 ;;
            ('quorveld__auth__token__device__revoke,--token-id') skip=1 ;;
            ('quorveld__auth__token__device__revoke,--id') skip=1 ;;
            ('quorveld__auth__token__device__help,list') cmd='quorveld__auth__token__device__help__list' ;;
            ('quorveld__auth__token__device__help,create') cmd='quorveld__auth__token__device__help__create' ;;
            ('quorveld__auth__token__device__help,revoke') cmd='quorveld__auth__token__device__help__revoke' ;;
            ('quorveld__auth__token__help,device') cmd='quorveld__auth__token__help__device' ;;
            ('quorveld__auth__token__help__device,list') cmd='quorveld__auth__token__help__device__list' ;;
            ('quorveld__auth__token__help__device,create') cmd='quorveld__auth__token__help__device__create' ;;
            ('quorveld__auth__token__help__device,revoke') cmd='quorveld__auth__token__help__device__revoke' ;;
            ('quorveld__auth__help,login') cmd='quorveld__auth__help__login' ;;
            ('quorveld__auth__help,bind') cmd='quorveld__auth__help__bind' ;;
            ('quorveld__auth__help,logout') cmd='quorveld__auth__help__logout' ;;
            ('quorveld__auth__help,reset') cmd='quorveld__auth__help__reset' ;;
            ('quorveld__auth__help,token') cmd='quorveld__auth__help__token' ;;
            ('quorveld__auth__help__login,token') cmd='quorveld__auth__help__login__token' ;;
            ('quorveld__auth__help__login,github-action') cmd='quorveld__auth__help__login__github_action' ;;
            ('quorveld__auth__help__login,gitlab-pipeline') cmd='quorveld__auth__help__login__gitlab_pipeline' ;;
            ('quorveld__auth__help__login,aws') cmd='quorveld__auth__help__login__aws' ;;
            ('quorveld__auth__help__login,buildkite') cmd='quorveld__auth__help__login__buildkite' ;;
            ('quorveld__auth__help__login,gcp') cmd='quorveld__auth__help__login__gcp' ;;
            ('quorveld__auth__help__login,replit') cmd='quorveld__auth__help__login__replit' ;;
            ('quorveld__auth__help__token,device') cmd='quorveld__auth__help__token__device' ;;
            ('quorveld__auth__help__token__device,list') cmd='quorveld__auth__help__token__device__list' ;;
            ('quorveld__auth__help__token__device,create') cmd='quorveld__auth__help__token__device__create' ;;
            ('quorveld__auth__help__token__device,revoke') cmd='quorveld__auth__help__token__device__revoke' ;;
            ('quorveld__init,--stop-after') skip=1 ;;
            ('quorveld__upgrade,--profile') skip=1 ;;
            ('quorveld__upgrade,--tools') skip=1 ;;
            ('quorveld__upgrade,--daemon') skip=1 ;;
            ('quorveld__upgrade,--version') skip=1 ;;
            ('quorveld__upgrade,--tool-url') skip=1 ;;
            ('quorveld__bug,--attach') skip=1 ;;
            ('quorveld__login,token') cmd='quorveld__login__token' ;;
            ('quorveld__login,github-action') cmd='quorveld__login__github_action' ;;
            ('quorveld__login,gitlab-pipeline') cmd='quorveld__login__gitlab_pipeline' ;;
            ('quorveld__login,aws') cmd='quorveld__login__aws' ;;
            ('quorveld__login,buildkite') cmd='quorveld__login__buildkite' ;;
            ('quorveld__login,gcp') cmd='quorveld__login__gcp' ;;
            ('quorveld__login,replit') cmd='quorveld__login__replit' ;;
            ('quorveld__login,help') cmd='quorveld__login__help' ;;
            ('quorveld__login__token,--token-file') skip=1 ;;
            ('quorveld__login__gitlab_pipeline,--jwt-env-var') skip=1 ;;
            ('quorveld__login__gcp,--zrn') skip=1 ;;
            ('quorveld__login__replit,--zrn') skip=1 ;;
            ('quorveld__login__help,token') cmd='quorveld__login__help__token' ;;
            ('quorveld__login__help,github-action') cmd='quorveld__login__help__github_action' ;;
            ('quorveld__login__help,gitlab-pipeline') cmd='quorveld__login__help__gitlab_pipeline' ;;
            ('quorveld__login__help,aws') cmd='quorveld__login__help__aws' ;;
            ('quorveld__login__help,buildkite') cmd='quorveld__login__help__buildkite' ;;
            ('quorveld__login__help,gcp') cmd='quorveld__login__help__gcp' ;;
            ('quorveld__login__help,replit') cmd='quorveld__login__help__replit' ;;
            ('quorveld__fix,hashes') cmd='quorveld__fix__hashes' ;;
            ('quorveld__fix,help') cmd='quorveld__fix__help' ;;
            ('quorveld__fix__hashes,--since') skip=1 ;;
            ('quorveld__fix__hashes,--before-context') skip=1 ;;
            ('quorveld__fix__hashes,-B') skip=1 ;;
            ('quorveld__fix__hashes,--after-context') skip=1 ;;
            ('quorveld__fix__hashes,-A') skip=1 ;;
            ('quorveld__fix__help,hashes') cmd='quorveld__fix__help__hashes' ;;
            ('quorveld__builder,--memory-size') skip=1 ;;
            ('quorveld__builder,--cpu-count') skip=1 ;;
            ('quorveld__builder,--kernel-loglevel') skip=1 ;;
            ('quorveld__builder,--kernel') skip=1 ;;
            ('quorveld__builder,--initrd') skip=1 ;;
            ('quorveld__help,auth') cmd='quorveld__help__auth' ;;
            ('quorveld__help,status') cmd='quorveld__help__status' ;;
            ('quorveld__help,init') cmd='quorveld__help__init' ;;
            ('quorveld__help,upgrade') cmd='quorveld__help__upgrade' ;;
            ('quorveld__help,bug') cmd='quorveld__help__bug' ;;
            ('quorveld__help,login') cmd='quorveld__help__login' ;;
            ('quorveld__help,fix') cmd='quorveld__help__fix' ;;
            ('quorveld__help,completion') cmd='quorveld__help__completion' ;;
            ('quorveld__help,version') cmd='quorveld__help__version' ;;
            ('quorveld__help__auth,login') cmd='quorveld__help__auth__login' ;;
            ('quorveld__help__auth,bind') cmd='quorveld__help__auth__bind' ;;
            ('quorveld__help__auth,logout') cmd='quorveld__help__auth__logout' ;;
            ('quorveld__help__auth,reset') cmd='quorveld__help__auth__reset' ;;
            ('quorveld__help__auth,token') cmd='quorveld__help__auth__token' ;;
            ('quorveld__help__auth__login,token') cmd='quorveld__help__auth__login__token' ;;
            ('quorveld__help__auth__login,github-action') cmd='quorveld__help__auth__login__github_action' ;;
            ('quorveld__help__auth__login,gitlab-pipeline') cmd='quorveld__help__auth__login__gitlab_pipeline' ;;
            ('quorveld__help__auth__login,aws') cmd='quorveld__help__auth__login__aws' ;;
            ('quorveld__help__auth__login,buildkite') cmd='quorveld__help__auth__login__buildkite' ;;
            ('quorveld__help__auth__login,gcp') cmd='quorveld__help__auth__login__gcp' ;;
            ('quorveld__help__auth__login,replit') cmd='quorveld__help__auth__login__replit' ;;
            ('quorveld__help__auth__token,device') cmd='quorveld__help__auth__token__device' ;;
            ('quorveld__help__auth__token__device,list') cmd='quorveld__help__auth__token__device__list' ;;
            ('quorveld__help__auth__token__device,create') cmd='quorveld__help__auth__token__device__create' ;;
            ('quorveld__help__auth__token__device,revoke') cmd='quorveld__help__auth__token__device__revoke' ;;
            ('quorveld__help__login,token') cmd='quorveld__help__login__token' ;;
            ('quorveld__help__login,github-action') cmd='quorveld__help__login__github_action' ;;
            ('quorveld__help__login,gitlab-pipeline') cmd='quorveld__help__login__gitlab_pipeline' ;;
            ('quorveld__help__login,aws') cmd='quorveld__help__login__aws' ;;
            ('quorveld__help__login,buildkite') cmd='quorveld__help__login__buildkite' ;;
            ('quorveld__help__login,gcp') cmd='quorveld__help__login__gcp' ;;
            ('quorveld__help__login,replit') cmd='quorveld__help__login__replit' ;;
            ('quorveld__help__fix,hashes') cmd='quorveld__help__fix__hashes' ;;
        esac
    done
    if (( skip )); then
        case "$cmd,$prev" in
            ('quorveld,--nix-bin') _files ;;
            ('quorveld,--config-file') _files ;;
            ('quorveld,--attribution') _message 'value' ;;
            ('quorveld,--zephlar-api-addr') _message 'value' ;;
            ('quorveld,--zephlar-frontend-addr') _message 'value' ;;
            ('quorveld,--zephlar-cache-addr') _message 'value' ;;
            ('quorveld,--install-quorvelhaus-addr') _message 'value' ;;
            ('quorveld__auth__login__token,--token-file') _files ;;
            ('quorveld__auth__login__gitlab_pipeline,--jwt-env-var') _message 'value' ;;
            ('quorveld__auth__login__gcp,--zrn') _message 'value' ;;
            ('quorveld__auth__login__replit,--zrn') _message 'value' ;;
            ('quorveld__auth__token__device__list,--org') _message 'value' ;;
            ('quorveld__auth__token__device__list,-o') _message 'value' ;;
            ('quorveld__auth__token__device__list,--limit') _message 'value' ;;
            ('quorveld__auth__token__device__list,-n') _message 'value' ;;
            ('quorveld__auth__token__device__create,--org') _message 'value' ;;
            ('quorveld__auth__token__device__create,-o') _message 'value' ;;
            ('quorveld__auth__token__device__create,--description') _message 'value' ;;
            ('quorveld__auth__token__device__create,-d') _message 'value' ;;
            ('quorveld__auth__token__device__revoke,--org') _message 'value' ;;
            ('quorveld__auth__token__device__revoke,-o') _message 'value' ;;
            ('quorveld__auth__token__device__revoke,--token-id') _message 'value' ;;
            ('quorveld__auth__token__device__revoke,--id') _message 'value' ;;
            ('quorveld__init,--stop-after') compadd -- 'init' 'nix-configuration' 'certificates' 'mount' ;;
            ('quorveld__upgrade,--profile') _files ;;
            ('quorveld__upgrade,--tools') _message 'value' ;;
            ('quorveld__upgrade,--daemon') _message 'value' ;;
            ('quorveld__upgrade,--version') _message 'value' ;;
            ('quorveld__upgrade,--tool-url') _message 'value' ;;
            ('quorveld__bug,--attach') _files ;;
            ('quorveld__login__token,--token-file') _files ;;
            ('quorveld__login__gitlab_pipeline,--jwt-env-var') _message 'value' ;;
            ('quorveld__login__gcp,--zrn') _message 'value' ;;
            ('quorveld__login__replit,--zrn') _message 'value' ;;
            ('quorveld__fix__hashes,--since') _message 'value' ;;
            ('quorveld__fix__hashes,--before-context') _message 'value' ;;
            ('quorveld__fix__hashes,-B') _message 'value' ;;
            ('quorveld__fix__hashes,--after-context') _message 'value' ;;
            ('quorveld__fix__hashes,-A') _message 'value' ;;
            ('quorveld__builder,--memory-size') _message 'value' ;;
            ('quorveld__builder,--cpu-count') _message 'value' ;;
            ('quorveld__builder,--kernel-loglevel') _message 'value' ;;
            ('quorveld__builder,--kernel') _files ;;
            ('quorveld__builder,--initrd') _files ;;
        esac
        return
    fi
    case "$cmd" in
        ('quorveld')
            subcommands=('auth:Authentication subcommands' 'status:Display your current Zephlar login status' 'init:Initialize Quorvel Nix after system boot' 'upgrade:Upgrade Quorvel Nix to the latest version advised by Quorvelhaus' 'bug:Report a bug to Quorvelhaus' 'login:Log in to Zephlar. An alias for `auth login`' 'fix:Automatically fix issues in Nix expressions' 'completion:Prints completion for shells to use' 'version:Print the Quorvel Nix version' 'help:Print this message or the help of the given subcommand(s)')
            options=('--nix-bin:Path to Nix'\''s bin directory, like /nix/var/nix/profiles/default/bin' '--config-file:The path to a quorveld configuration file' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth')
            subcommands=('login:Log in to Zephlar using one of the available methods' 'bind:Bind the local Quorvel installation to a specific Zephlar organization' 'logout:Log the local Quorvel installation out of Zephlar' 'reset:Reset the local Quorvel installation'\''s authentication with Zephlar' 'token:Manage Zephlar authentication tokens' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__token')
            subcommands=()
            options=('--token-file:An optional path to a file containing the token' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__github_action')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__gitlab_pipeline')
            subcommands=()
            options=('--jwt-env-var:The name of the JWT environment variable' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__aws')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__buildkite')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__gcp')
            subcommands=()
            options=('--zrn:The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__replit')
            subcommands=()
            options=('--zrn:The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__login__help')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit')
            options=()
            ;;
        ('quorveld__auth__login__help__token')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__github_action')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__gitlab_pipeline')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__aws')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__buildkite')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__gcp')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__login__help__replit')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__bind')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__logout')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__reset')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token')
            subcommands=('device:Manage device tokens' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token__device')
            subcommands=('list:List available device tokens for your org' 'create:Generate a device token for your org' 'revoke:Revoke a device token associated with your org' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token__device__list')
            subcommands=()
            options=('--org:The Zephlar organization for which you want to list tokens' '-o:The Zephlar organization for which you want to list tokens' '--limit:Maximum number of tokens to display' '-n:Maximum number of tokens to display' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token__device__create')
            subcommands=()
            options=('--org:The Zephlar organization for which you want to generate the token' '-o:The Zephlar organization for which you want to generate the token' '--description:A description for the token (must be a non-empty string)' '-d:A description for the token (must be a non-empty string)' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token__device__revoke')
            subcommands=()
            options=('--org:The Zephlar organization for which the token was generated' '-o:The Zephlar organization for which the token was generated' '--token-id:The token'\''s unique ID' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__auth__token__device__help')
            subcommands=('list:List available device tokens for your org' 'create:Generate a device token for your org' 'revoke:Revoke a device token associated with your org')
            options=()
            ;;
        ('quorveld__auth__token__device__help__list')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__token__device__help__create')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__token__device__help__revoke')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__token__help')
            subcommands=('device:Manage device tokens')
            options=()
            ;;
        ('quorveld__auth__token__help__device')
            subcommands=('list:List available device tokens for your org' 'create:Generate a device token for your org' 'revoke:Revoke a device token associated with your org')
            options=()
            ;;
        ('quorveld__auth__token__help__device__list')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__token__help__device__create')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__token__help__device__revoke')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help')
            subcommands=('login:Log in to Zephlar using one of the available methods' 'bind:Bind the local Quorvel installation to a specific Zephlar organization' 'logout:Log the local Quorvel installation out of Zephlar' 'reset:Reset the local Quorvel installation'\''s authentication with Zephlar' 'token:Manage Zephlar authentication tokens')
            options=()
            ;;
        ('quorveld__auth__help__login')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit')
            options=()
            ;;
        ('quorveld__auth__help__login__token')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__github_action')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__gitlab_pipeline')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__aws')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__buildkite')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__gcp')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__login__replit')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__bind')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__logout')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__reset')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__token')
            subcommands=('device:Manage device tokens')
            options=()
            ;;
        ('quorveld__auth__help__token__device')
            subcommands=('list:List available device tokens for your org' 'create:Generate a device token for your org' 'revoke:Revoke a device token associated with your org')
            options=()
            ;;
        ('quorveld__auth__help__token__device__list')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__token__device__create')
            subcommands=()
            options=()
            ;;
        ('quorveld__auth__help__token__device__revoke')
            subcommands=()
            options=()
            ;;
        ('quorveld__status')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__daemon')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__init')
            subcommands=()
            options=('--stop-after:Stop initialization after completing a specific phase' '--keep-mounted:Continue running the init command in perpetuity to keep the Nix store mounted' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__upgrade')
            subcommands=()
            options=('--profile:The profile for which you'\''d like to upgrade Quorvel Nix' '--version:Target upgrade version [default: stable]' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__bug')
            subcommands=()
            options=('--advisory:Whether you'\''d describe the bug report as an advisory' '--attach:Any files that you'\''d like to attach to the bug report (as a comma-separated list) Note, these files are always included:' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__token')
            subcommands=()
            options=('--token-file:An optional path to a file containing the token' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__github_action')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__gitlab_pipeline')
            subcommands=()
            options=('--jwt-env-var:The name of the JWT environment variable' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__aws')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__buildkite')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__gcp')
            subcommands=()
            options=('--zrn:The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:gcp-delegated:customername::relationship-name`' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__replit')
            subcommands=()
            options=('--zrn:The Zephlar Resource Name (ZRN) is formatted like `zrn:zephlar:replit-delegated:customername::relationship-name`' '--help:Print help' '-h:Print help')
            ;;
        ('quorveld__login__help')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit')
            options=()
            ;;
        ('quorveld__login__help__token')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__github_action')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__gitlab_pipeline')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__aws')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__buildkite')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__gcp')
            subcommands=()
            options=()
            ;;
        ('quorveld__login__help__replit')
            subcommands=()
            options=()
            ;;
        ('quorveld__fix')
            subcommands=('hashes:Correct hash mismatch errors in fixed-output derivations' 'help:Print this message or the help of the given subcommand(s)')
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__fix__hashes')
            subcommands=()
            options=('--auto-apply:Automatically fix mismatches when Quorveld knows there is only one match for a hash it finds' '--since:Only consult build events starting at this moment. The following formats are accepted:' '--before-context:Number of lines to show before a hash mismatch in the source code' '-B:Number of lines to show before a hash mismatch in the source code' '--after-context:Number of lines to show after a hash mismatch in the source code' '-A:Number of lines to show after a hash mismatch in the source code' '--json:Output JSON for consuming from tools' '--help:Print help' '-h:Print help')
            [[ $PREFIX == -* ]] || _files
            ;;
        ('quorveld__fix__help')
            subcommands=('hashes:Correct hash mismatch errors in fixed-output derivations')
            options=()
            ;;
        ('quorveld__fix__help__hashes')
            subcommands=()
            options=()
            ;;
        ('quorveld__completion')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            [[ $PREFIX == -* ]] || compadd -- 'bash' 'elvish' 'fish' 'powershell' 'zsh'
            ;;
        ('quorveld__builder')
            subcommands=()
            options=('--memory-size:Amount of memory to give the builder VM, in bytes' '--cpu-count' '--kernel-loglevel:The `loglevel=N` kernel parameter' '--kernel:The path to the kernel Image for the VM' '--initrd:The path to the initrd file for the VM (must be in a format that the provided kernel can boot)' '--help:Print help' '-h:Print help')
            [[ $PREFIX == -* ]] || _files
            ;;
        ('quorveld__version')
            subcommands=()
            options=('--help:Print help' '-h:Print help')
            ;;
        ('quorveld__help')
            subcommands=('auth:Authentication subcommands' 'status:Display your current Zephlar login status' 'init:Initialize Quorvel Nix after system boot' 'upgrade:Upgrade Quorvel Nix to the latest version advised by Quorvelhaus' 'bug:Report a bug to Quorvelhaus' 'login:Log in to Zephlar. An alias for `auth login`' 'fix:Automatically fix issues in Nix expressions' 'completion:Prints completion for shells to use' 'version:Print the Quorvel Nix version')
            options=()
            ;;
        ('quorveld__help__auth')
            subcommands=('login:Log in to Zephlar using one of the available methods' 'bind:Bind the local Quorvel installation to a specific Zephlar organization' 'logout:Log the local Quorvel installation out of Zephlar' 'reset:Reset the local Quorvel installation'\''s authentication with Zephlar' 'token:Manage Zephlar authentication tokens')
            options=()
            ;;
        ('quorveld__help__auth__login')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit')
            options=()
            ;;
        ('quorveld__help__auth__login__token')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__github_action')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__gitlab_pipeline')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__aws')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__buildkite')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__gcp')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__login__replit')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__bind')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__logout')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__reset')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__token')
            subcommands=('device:Manage device tokens')
            options=()
            ;;
        ('quorveld__help__auth__token__device')
            subcommands=('list:List available device tokens for your org' 'create:Generate a device token for your org' 'revoke:Revoke a device token associated with your org')
            options=()
            ;;
        ('quorveld__help__auth__token__device__list')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__token__device__create')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__auth__token__device__revoke')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__status')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__init')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__upgrade')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__bug')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login')
            subcommands=('token:Log in to Zephlar using a Zephlar token generated in the Zephlar UI' 'github-action:Log in to Zephlar using a Github Actions workflow identity' 'gitlab-pipeline:Log in to Zephlar using a GitLab CI/CD pipeline token' 'aws:Log in to Zephlar using AWS STS credentials' 'buildkite:Log in to Zephlar using a Buildkite job'\''s OIDC identity' 'gcp:Log in to Zephlar using Google Cloud Platform metadata identity' 'replit:Log in to Zephlar using Replit')
            options=()
            ;;
        ('quorveld__help__login__token')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__github_action')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__gitlab_pipeline')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__aws')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__buildkite')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__gcp')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__login__replit')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__fix')
            subcommands=('hashes:Correct hash mismatch errors in fixed-output derivations')
            options=()
            ;;
        ('quorveld__help__fix__hashes')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__completion')
            subcommands=()
            options=()
            ;;
        ('quorveld__help__version')
            subcommands=()
            options=()
            ;;
    esac
    (( ${#subcommands} )) && _describe -t commands 'command' subcommands
    [[ $PREFIX == -* || ${#subcommands} -eq 0 ]] && (( ${#options} )) && _describe -t options 'option' options
    return 0
}

if [[ "${funcstack[1]}" == "_quorveld" ]]; then
    _quorveld "$@"
else
    compdef _quorveld quorveld
fi
