select
    rider_id,
    lower(membership_type) as membership_type,
    signed_up_at
from {{ source('raw', 'riders') }}
