_quorveld() {
    local cur prev cmd skip i w
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    cmd='quorveld'
    skip=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${COMP_WORDS[i]}"
        if [[ $skip == 1 ]]; then
            # "--opt=value" arrives as three words.
            [[ $w == "=" ]] || skip=0
            continue
        fi
        prev="$w"
        case "${cmd},${w}" in
            'quorveld,auth')
                cmd='quorveld__auth'
                ;;
            'quorveld,status')
                cmd='quorveld__status'
                ;;
            'quorveld,daemon')
                cmd='quorveld__daemon'
                ;;
            'quorveld,nix-daemon')
                cmd='quorveld__daemon'
                ;;
            'quorveld,init')
                cmd='quorveld__init'
                ;;
            'quorveld,upgrade')
                cmd='quorveld__upgrade'
                ;;
            'quorveld,bug')
                cmd='quorveld__bug'
                ;;
            'quorveld,login')
                cmd='quorveld__login'
                ;;
            'quorveld,fix')
                cmd='quorveld__fix'
                ;;
            'quorveld,completion')
                cmd='quorveld__completion'
                ;;
            'quorveld,builder')
                cmd='quorveld__builder'
                ;;
            'quorveld,version')
                cmd='quorveld__version'
                ;;
            'quorveld,help')
                cmd='quorveld__help'
                ;;
            'quorveld,--nix-bin')
                skip=1
                ;;
            'quorveld,--config-file')
                skip=1
                ;;
            'quorveld,--attribution')
                skip=1
                ;;
            'quorveld,--zephlar-api-addr')
                skip=1
                ;;
            'quorveld,--zephlar-frontend-addr')
                skip=1
                ;;
            'quorveld,--zephlar-cache-addr')
                skip=1
                ;;
            'quorveld,--install-quorvelhaus-addr')
                skip=1
                ;;
            'quorveld__auth,login')
                cmd='quorveld__auth__login'
                ;;
            'quorveld__auth,bind')
                cmd='quorveld__auth__bind'
                ;;
            'quorveld__auth,logout')
                cmd='quorveld__auth__logout'
                ;;
            'quorveld__auth,reset')
                cmd='quorveld__auth__reset'
                ;;
            'quorveld__auth,token')
                cmd='quorveld__auth__token'
                ;;
            'quorveld__auth,help')
                cmd='quorveld__auth__help'
                ;;
            'quorveld__auth__login,token')
                cmd='quorveld__auth__login__token'
                ;;
            'quorveld__auth__login,github-action')
                cmd='quorveld__auth__login__github_action'
                ;;
            'quorveld__auth__login,gitlab-pipeline')
                cmd='quorveld__auth__login__gitlab_pipeline'
                ;;
            'quorveld__auth__login,aws')
                cmd='quorveld__auth__login__aws'
                ;;
            'quorveld__auth__login,buildkite')
                cmd='quorveld__auth__login__buildkite'
                ;;
            'quorveld__auth__login,gcp')
                cmd='quorveld__auth__login__gcp'
                ;;
            'quorveld__auth__login,replit')
                cmd='quorveld__auth__login__replit'
                ;;
            'quorveld__auth__login,help')
                cmd='quorveld__auth__login__help'
                ;;
            'quorveld__auth__login__token,--token-file')
                skip=1
                ;;
            'quorveld__auth__login__gitlab_pipeline,--jwt-env-var')
                skip=1
                ;;
            'quorveld__auth__login__gcp,--zrn')
                skip=1
                ;;
            'quorveld__auth__login__replit,--zrn')
                skip=1
                ;;
            'quorveld__auth__login__help,token')
                cmd='quorveld__auth__login__help__token'
                ;;
            'quorveld__auth__login__help,github-action')
                cmd='quorveld__auth__login__help__github_action'
                ;;
            'quorveld__auth__login__help,gitlab-pipeline')
                cmd='quorveld__auth__login__help__gitlab_pipeline'
                ;;
            'quorveld__auth__login__help,aws')
                cmd='quorveld__auth__login__help__aws'
                ;;
            'quorveld__auth__login__help,buildkite')
                cmd='quorveld__auth__login__help__buildkite'
                ;;
            'quorveld__auth__login__help,gcp')
                cmd='quorveld__auth__login__help__gcp'
                ;;
            'quorveld__auth__login__help,replit')
                cmd='quorveld__auth__login__help__replit'
                ;;
            'quorveld__auth__token,device')
                cmd='quorveld__auth__token__device'
                ;;
            'quorveld__auth__token,help')
                cmd='quorveld__auth__token__help'
                ;;
            'quorveld__auth__token__device,list')
                cmd='quorveld__auth__token__device__list'
                ;;
            'quorveld__auth__token__device,create')
                cmd='quorveld__auth__token__device__create'
                ;;
            'quorveld__auth__token__device,revoke')
                cmd='quorveld__auth__token__device__revoke'
                ;;
            'quorveld__auth__token__device,help')
                cmd='quorveld__auth__token__device__help'
                ;;
            'quorveld__auth__token__device__list,--org')
                skip=1
                ;;
            'quorveld__auth__token__device__list,-o')
                skip=1
                ;;
            'quorveld__auth__token__device__list,--limit')
                skip=1
                ;;
            'quorveld__auth__token__device__list,-n')
                skip=1
                ;;
            'quorveld__auth__token__device__create,--org')
                skip=1
                ;;
            'quorveld__auth__token__device__create,-o')
                skip=1
                ;;
            'quorveld__auth__token__device__create,--description')
                skip=1
                ;;
            'quorveld__auth__token__device__create,-d')
                skip=1
                ;;
            'quorveld__auth__token__device__revoke,--org')
                skip=1
                ;;
            'quorveld__auth__token__device__revoke,-o')
                skip=1
                ;;
            'quorveld__auth__token__device__revoke,--token-id')
                skip=1
                ;;
            'quorveld__auth__token__device__revoke,--id')
                skip=1
                ;;
            'quorveld__auth__token__device__help,list')
                cmd='quorveld__auth__token__device__help__list'
                ;;
            'quorveld__auth__token__device__help,create')
                cmd='quorveld__auth__token__device__help__create'
                ;;
            'quorveld__auth__token__device__help,revoke')
                cmd='quorveld__auth__token__device__help__revoke'
                ;;
            'quorveld__auth__token__help,device')
                cmd='quorveld__auth__token__help__device'
                ;;
            'quorveld__auth__token__help__device,list')
                cmd='quorveld__auth__token__help__device__list'
                ;;
            'quorveld__auth__token__help__device,create')
                cmd='quorveld__auth__token__help__device__create'
                ;;
            'quorveld__auth__token__help__device,revoke')
                cmd='quorveld__auth__token__help__device__revoke'
                ;;
            'quorveld__auth__help,login')
                cmd='quorveld__auth__help__login'
                ;;
            'quorveld__auth__help,bind')
                cmd='quorveld__auth__help__bind'
                ;;
            'quorveld__auth__help,logout')
                cmd='quorveld__auth__help__logout'
                ;;
            'quorveld__auth__help,reset')
                cmd='quorveld__auth__help__reset'
                ;;
            'quorveld__auth__help,token')
                cmd='quorveld__auth__help__token'
                ;;
            'quorveld__auth__help__login,token')
                cmd='quorveld__auth__help__login__token'
                ;;
            'quorveld__auth__help__login,github-action')
                cmd='quorveld__auth__help__login__github_action'
                ;;
            'quorveld__auth__help__login,gitlab-pipeline')
                cmd='quorveld__auth__help__login__gitlab_pipeline'
                ;;
            'quorveld__auth__help__login,aws')
                cmd='quorveld__auth__help__login__aws'
                ;;
            'quorveld__auth__help__login,buildkite')
                cmd='quorveld__auth__help__login__buildkite'
                ;;
            'quorveld__auth__help__login,gcp')
                cmd='quorveld__auth__help__login__gcp'
                ;;
            'quorveld__auth__help__login,replit')
                cmd='quorveld__auth__help__login__replit'
                ;;
            'quorveld__auth__help__token,device')
                cmd='quorveld__auth__help__token__device'
                ;;
            'quorveld__auth__help__token__device,list')
                cmd='quorveld__auth__help__token__device__list'
                ;;
            'quorveld__auth__help__token__device,create')
                cmd='quorveld__auth__help__token__device__create'
                ;;
            'quorveld__auth__help__token__device,revoke')
                cmd='quorveld__auth__help__token__device__revoke'
                ;;
            'quorveld__init,--stop-after')
                skip=1
                ;;
            'quorveld__upgrade,--profile')
                skip=1
                ;;
            'quorveld__upgrade,--tools')
                skip=1
                ;;
            'quorveld__upgrade,--daemon')
                skip=1
                ;;
            'quorveld__upgrade,--version')
                skip=1
                ;;
            'quorveld__upgrade,--tool-url')
                skip=1
                ;;
            'quorveld__bug,--attach')
                skip=1
                ;;
            'quorveld__login,token')
                cmd='quorveld__login__token'
                ;;
            'quorveld__login,github-action')
                cmd='quorveld__login__github_action'
                ;;
            'quorveld__login,gitlab-pipeline')
                cmd='quorveld__login__gitlab_pipeline'
                ;;
            'quorveld__login,aws')
                cmd='quorveld__login__aws'
                ;;
            'quorveld__login,buildkite')
                cmd='quorveld__login__buildkite'
                ;;
            'quorveld__login,gcp')
                cmd='quorveld__login__gcp'
                ;;
            'quorveld__login,replit')
                cmd='quorveld__login__replit'
                ;;
            'quorveld__login,help')
                cmd='quorveld__login__help'
                ;;
            'quorveld__login__token,--token-file')
                skip=1
                ;;
            'quorveld__login__gitlab_pipeline,--jwt-env-var')
                skip=1
                ;;
            'quorveld__login__gcp,--zrn')
                skip=1
                ;;
            'quorveld__login__replit,--zrn')
                skip=1
                ;;
            'quorveld__login__help,token')
                cmd='quorveld__login__help__token'
                ;;
            'quorveld__login__help,github-action')
                cmd='quorveld__login__help__github_action'
                ;;
            'quorveld__login__help,gitlab-pipeline')
                cmd='quorveld__login__help__gitlab_pipeline'
                ;;
            'quorveld__login__help,aws')
                cmd='quorveld__login__help__aws'
                ;;
            'quorveld__login__help,buildkite')
                cmd='quorveld__login__help__buildkite'
                ;;
            'quorveld__login__help,gcp')
                cmd='quorveld__login__help__gcp'
                ;;
            'quorveld__login__help,replit')
                cmd='quorveld__login__help__replit'
                ;;
            'quorveld__fix,hashes')
                cmd='quorveld__fix__hashes'
                ;;
            'quorveld__fix,help')
                cmd='quorveld__fix__help'
                ;;
            'quorveld__fix__hashes,--since')
                skip=1
                ;;
            'quorveld__fix__hashes,--before-context')
                skip=1
                ;;
            'quorveld__fix__hashes,-B')
                skip=1
                ;;
            'quorveld__fix__hashes,--after-context')
                skip=1
                ;;
            'quorveld__fix__hashes,-A')
                skip=1
                ;;
            'quorveld__fix__help,hashes')
                cmd='quorveld__fix__help__hashes'
                ;;
            'quorveld__builder,--memory-size')
                skip=1
                ;;
            'quorveld__builder,--cpu-count')
                skip=1
                ;;
            'quorveld__builder,--kernel-loglevel')
                skip=1
                ;;
            'quorveld__builder,--kernel')
                skip=1
                ;;
            'quorveld__builder,--initrd')
                skip=1
                ;;
            'quorveld__help,auth')
                cmd='quorveld__help__auth'
                ;;
            'quorveld__help,status')
                cmd='quorveld__help__status'
                ;;
            'quorveld__help,init')
                cmd='quorveld__help__init'
                ;;
            'quorveld__help,upgrade')
                cmd='quorveld__help__upgrade'
                ;;
            'quorveld__help,bug')
                cmd='quorveld__help__bug'
                ;;
            'quorveld__help,login')
                cmd='quorveld__help__login'
                ;;
            'quorveld__help,fix')
                cmd='quorveld__help__fix'
                ;;
            'quorveld__help,completion')
                cmd='quorveld__help__completion'
                ;;
            'quorveld__help,version')
                cmd='quorveld__help__version'
                ;;
            'quorveld__help__auth,login')
                cmd='quorveld__help__auth__login'
                ;;
            'quorveld__help__auth,bind')
                cmd='quorveld__help__auth__bind'
                ;;
            'quorveld__help__auth,logout')
                cmd='quorveld__help__auth__logout'
                ;;
            'quorveld__help__auth,reset')
                cmd='quorveld__help__auth__reset'
                ;;
            'quorveld__help__auth,token')
                cmd='quorveld__help__auth__token'
                ;;
            'quorveld__help__auth__login,token')
                cmd='quorveld__help__auth__login__token'
                ;;
            'quorveld__help__auth__login,github-action')
                cmd='quorveld__help__auth__login__github_action'
                ;;
            'quorveld__help__auth__login,gitlab-pipeline')
                cmd='quorveld__help__auth__login__gitlab_pipeline'
                ;;
            'quorveld__help__auth__login,aws')
                cmd='quorveld__help__auth__login__aws'
                ;;
            'quorveld__help__auth__login,buildkite')
                cmd='quorveld__help__auth__login__buildkite'
                ;;
            'quorveld__help__auth__login,gcp')
                cmd='quorveld__help__auth__login__gcp'
                ;;
            'quorveld__help__auth__login,replit')
                cmd='quorveld__help__auth__login__replit'
                ;;
            'quorveld__help__auth__token,device')
                cmd='quorveld__help__auth__token__device'
                ;;
            'quorveld__help__auth__token__device,list')
                cmd='quorveld__help__auth__token__device__list'
                ;;
            'quorveld__help__auth__token__device,create')
                cmd='quorveld__help__auth__token__device__create'
                ;;
            'quorveld__help__auth__token__device,revoke')
                cmd='quorveld__help__auth__token__device__revoke'
                ;;
            'quorveld__help__login,token')
                cmd='quorveld__help__login__token'
                ;;
            'quorveld__help__login,github-action')
                cmd='quorveld__help__login__github_action'
                ;;
            'quorveld__help__login,gitlab-pipeline')
                cmd='quorveld__help__login__gitlab_pipeline'
                ;;
            'quorveld__help__login,aws')
                cmd='quorveld__help__login__aws'
                ;;
            'quorveld__help__login,buildkite')
                cmd='quorveld__help__login__buildkite'
                ;;
            'quorveld__help__login,gcp')
                cmd='quorveld__help__login__gcp'
                ;;
            'quorveld__help__login,replit')
                cmd='quorveld__help__login__replit'
                ;;
            'quorveld__help__fix,hashes')
                cmd='quorveld__help__fix__hashes'
                ;;
        esac
    done
    if [[ $skip == 1 && $cur == "=" ]]; then
        cur=""
    fi
    if [[ $skip == 1 ]]; then
        case "${cmd},${prev}" in
            'quorveld,--nix-bin')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld,--config-file')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld,--attribution')
                COMPREPLY=()
                ;;
            'quorveld,--zephlar-api-addr')
                COMPREPLY=()
                ;;
            'quorveld,--zephlar-frontend-addr')
                COMPREPLY=()
                ;;
            'quorveld,--zephlar-cache-addr')
                COMPREPLY=()
                ;;
            'quorveld,--install-quorvelhaus-addr')
                COMPREPLY=()
                ;;
            'quorveld__auth__login__token,--token-file')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld__auth__login__gitlab_pipeline,--jwt-env-var')
                COMPREPLY=()
                ;;
            'quorveld__auth__login__gcp,--zrn')
                COMPREPLY=()
                ;;
            'quorveld__auth__login__replit,--zrn')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__list,--org')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__list,-o')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__list,--limit')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__list,-n')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__create,--org')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__create,-o')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__create,--description')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__create,-d')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__revoke,--org')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__revoke,-o')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__revoke,--token-id')
                COMPREPLY=()
                ;;
            'quorveld__auth__token__device__revoke,--id')
                COMPREPLY=()
                ;;
            'quorveld__init,--stop-after')
                COMPREPLY=($(compgen -W 'init nix-configuration certificates mount' -- "$cur"))
                ;;
            'quorveld__upgrade,--profile')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld__upgrade,--tools')
                COMPREPLY=()
                ;;
            'quorveld__upgrade,--daemon')
                COMPREPLY=()
                ;;
            'quorveld__upgrade,--version')
                COMPREPLY=()
                ;;
            'quorveld__upgrade,--tool-url')
                COMPREPLY=()
                ;;
            'quorveld__bug,--attach')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld__login__token,--token-file')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld__login__gitlab_pipeline,--jwt-env-var')
                COMPREPLY=()
                ;;
            'quorveld__login__gcp,--zrn')
                COMPREPLY=()
                ;;
            'quorveld__login__replit,--zrn')
                COMPREPLY=()
                ;;
            'quorveld__fix__hashes,--since')
                COMPREPLY=()
                ;;
            'quorveld__fix__hashes,--before-context')
                COMPREPLY=()
                ;;
            'quorveld__fix__hashes,-B')
                COMPREPLY=()
                ;;
            'quorveld__fix__hashes,--after-context')
                COMPREPLY=()
                ;;
            'quorveld__fix__hashes,-A')
                COMPREPLY=()
                ;;
            'quorveld__builder,--memory-size')
                COMPREPLY=()
                ;;
            'quorveld__builder,--cpu-count')
                COMPREPLY=()
                ;;
            'quorveld__builder,--kernel-loglevel')
                COMPREPLY=()
                ;;
            'quorveld__builder,--kernel')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            'quorveld__builder,--initrd')
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
        esac
        return 0
    fi
    case "$cmd" in
        'quorveld')
            COMPREPLY=($(compgen -W 'auth status init upgrade bug login fix completion version help --nix-bin --config-file --help -h' -- "$cur"))
            ;;
        'quorveld__auth')
            COMPREPLY=($(compgen -W 'login bind logout reset token help --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit help --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__token')
            COMPREPLY=($(compgen -W '--token-file --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__github_action')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__gitlab_pipeline')
            COMPREPLY=($(compgen -W '--jwt-env-var --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__aws')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__buildkite')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__gcp')
            COMPREPLY=($(compgen -W '--zrn --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__replit')
            COMPREPLY=($(compgen -W '--zrn --help -h' -- "$cur"))
            ;;
        'quorveld__auth__login__help')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit' -- "$cur"))
            ;;
        'quorveld__auth__login__help__token')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__github_action')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__gitlab_pipeline')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__aws')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__buildkite')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__gcp')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__login__help__replit')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__bind')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__logout')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__reset')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__auth__token')
            COMPREPLY=($(compgen -W 'device help --help -h' -- "$cur"))
            ;;
        'quorveld__auth__token__device')
            COMPREPLY=($(compgen -W 'list create revoke help --help -h' -- "$cur"))
            ;;
        'quorveld__auth__token__device__list')
            COMPREPLY=($(compgen -W '--org -o --limit -n --help -h' -- "$cur"))
            ;;
        'quorveld__auth__token__device__create')
            COMPREPLY=($(compgen -W '--org -o --description -d --help -h' -- "$cur"))
            ;;
        'quorveld__auth__token__device__revoke')
            COMPREPLY=($(compgen -W '--org -o --token-id --help -h' -- "$cur"))
            ;;
        'quorveld__auth__token__device__help')
            COMPREPLY=($(compgen -W 'list create revoke' -- "$cur"))
            ;;
        'quorveld__auth__token__device__help__list')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__token__device__help__create')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__token__device__help__revoke')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__token__help')
            COMPREPLY=($(compgen -W 'device' -- "$cur"))
            ;;
        'quorveld__auth__token__help__device')
            COMPREPLY=($(compgen -W 'list create revoke' -- "$cur"))
            ;;
        'quorveld__auth__token__help__device__list')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__token__help__device__create')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__token__help__device__revoke')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help')
            COMPREPLY=($(compgen -W 'login bind logout reset token' -- "$cur"))
            ;;
        'quorveld__auth__help__login')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit' -- "$cur"))
            ;;
        'quorveld__auth__help__login__token')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__github_action')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__gitlab_pipeline')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__aws')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__buildkite')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__gcp')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__login__replit')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__bind')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__logout')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__reset')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__token')
            COMPREPLY=($(compgen -W 'device' -- "$cur"))
            ;;
        'quorveld__auth__help__token__device')
            COMPREPLY=($(compgen -W 'list create revoke' -- "$cur"))
            ;;
        'quorveld__auth__help__token__device__list')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__token__device__create')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__auth__help__token__device__revoke')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__status')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__daemon')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__init')
            COMPREPLY=($(compgen -W '--stop-after --keep-mounted --help -h' -- "$cur"))
            ;;
        'quorveld__upgrade')
            COMPREPLY=($(compgen -W '--profile --version --help -h' -- "$cur"))
            ;;
        'quorveld__bug')
            COMPREPLY=($(compgen -W '--advisory --attach --help -h' -- "$cur"))
            ;;
        'quorveld__login')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit help --help -h' -- "$cur"))
            ;;
        'quorveld__login__token')
            COMPREPLY=($(compgen -W '--token-file --help -h' -- "$cur"))
            ;;
        'quorveld__login__github_action')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__login__gitlab_pipeline')
            COMPREPLY=($(compgen -W '--jwt-env-var --help -h' -- "$cur"))
            ;;
        'quorveld__login__aws')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__login__buildkite')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__login__gcp')
            COMPREPLY=($(compgen -W '--zrn --help -h' -- "$cur"))
            ;;
        'quorveld__login__replit')
            COMPREPLY=($(compgen -W '--zrn --help -h' -- "$cur"))
            ;;
        'quorveld__login__help')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit' -- "$cur"))
            ;;
        'quorveld__login__help__token')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__github_action')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__gitlab_pipeline')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__aws')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__buildkite')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__gcp')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__login__help__replit')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__fix')
            COMPREPLY=($(compgen -W 'hashes help --help -h' -- "$cur"))
            ;;
        'quorveld__fix__hashes')
            COMPREPLY=($(compgen -W '--auto-apply --since --before-context -B --after-context -A --json --help -h' -- "$cur"))
            [[ $cur == -* ]] || COMPREPLY+=($(compgen -f -- "$cur"))
            ;;
        'quorveld__fix__help')
            COMPREPLY=($(compgen -W 'hashes' -- "$cur"))
            ;;
        'quorveld__fix__help__hashes')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__completion')
            COMPREPLY=($(compgen -W '--help -h bash elvish fish powershell zsh' -- "$cur"))
            ;;
        'quorveld__builder')
            COMPREPLY=($(compgen -W '--memory-size --cpu-count --kernel-loglevel --kernel --initrd --help -h' -- "$cur"))
            [[ $cur == -* ]] || COMPREPLY+=($(compgen -f -- "$cur"))
            ;;
        'quorveld__version')
            COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
            ;;
        'quorveld__help')
            COMPREPLY=($(compgen -W 'auth status init upgrade bug login fix completion version' -- "$cur"))
            ;;
        'quorveld__help__auth')
            COMPREPLY=($(compgen -W 'login bind logout reset token' -- "$cur"))
            ;;
        'quorveld__help__auth__login')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit' -- "$cur"))
            ;;
        'quorveld__help__auth__login__token')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__github_action')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__gitlab_pipeline')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__aws')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__buildkite')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__gcp')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__login__replit')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__bind')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__logout')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__reset')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__token')
            COMPREPLY=($(compgen -W 'device' -- "$cur"))
            ;;
        'quorveld__help__auth__token__device')
            COMPREPLY=($(compgen -W 'list create revoke' -- "$cur"))
            ;;
        'quorveld__help__auth__token__device__list')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__token__device__create')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__auth__token__device__revoke')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__status')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__init')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__upgrade')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__bug')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login')
            COMPREPLY=($(compgen -W 'token github-action gitlab-pipeline aws buildkite gcp replit' -- "$cur"))
            ;;
        'quorveld__help__login__token')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__github_action')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__gitlab_pipeline')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__aws')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__buildkite')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__gcp')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__login__replit')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__fix')
            COMPREPLY=($(compgen -W 'hashes' -- "$cur"))
            ;;
        'quorveld__help__fix__hashes')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__completion')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
        'quorveld__help__version')
            COMPREPLY=($(compgen -W '' -- "$cur"))
            ;;
    esac
    return 0
}

complete -F _quorveld -o bashdefault -o default quorveld
